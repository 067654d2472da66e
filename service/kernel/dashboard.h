/* The keyboard display's kernel: turns the keyboard's sample records into a
 * 428 x 142 RGBA picture of its dashboard.
 *
 * The same C is built twice: for wasm32 (served as dashboard.wasm, no libc)
 * and, through that module, as JavaScript (inside dashboard.js), so both
 * builds paint the same bytes. It is also compiled for the host so the tests
 * can run it under the sanitizers.
 *
 * The caller writes a text into the input buffer and passes its length; the
 * kernel reads at most velto_input_capacity() bytes of it whatever length it
 * is given. Records are plain ASCII:
 *   @TYYYYMMDDhhmmssWC  date-time stamp: W weekday 1-7 (Monday 1),
 *                       C clock source (A set by the host, M set by hand)
 *   @SMMMMBBLXN         status word: MMMM hex mask of the 16 controls that
 *                       carry an action (bit 0 = k1), BB hex display
 *                       brightness, L hex microphone level 0-15, X mode
 *                       (H home, S speech, G generating, K keys), N 1 when
 *                       the keyboard is linked to the host, 0 when not
 *   @DnXAggss           display step: n screen 1-9, X mode as above,
 *                       A R running or X done, gg program 00-99,
 *                       ss step 00-99
 * Anything else, or a record with a field out of range, changes nothing. */
#ifndef VELTO_SERVICE_KERNEL_DASHBOARD_H
#define VELTO_SERVICE_KERNEL_DASHBOARD_H

#ifdef __cplusplus
extern "C" {
#endif

unsigned char* velto_input(void);
int velto_input_capacity(void);
unsigned char* velto_frame(void);
int velto_width(void);
int velto_height(void);

/* The layout name ("ChatGPT") now in the input buffer. */
void velto_layout(int length);
/* One sample record now in the input buffer, taken at `tick` milliseconds. */
void velto_sample(int length, unsigned tick);
/* Draws the frame when something it shows changed since the last paint, or
 * always with `force`; answers 1 when it drew. */
int velto_paint(unsigned tick, int force);

#ifdef __cplusplus
}
#endif

#endif
