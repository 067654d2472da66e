#include "platform/linux/gtk_recovery_ui.h"

#include <gtk/gtk.h>

#include <utility>

namespace velto::platform::linux_gtk {
namespace {

constexpr int kProgressWidth = 420;
constexpr int kProgressHeight = 100;
constexpr guint kPulseMilliseconds = 100;

// Frames are given with the origin at the bottom left of the content area;
// GTK places from the top left.
struct Frame {
  int x, y, width, height;
  int top() const { return kProgressHeight - y - height; }
  int bottom() const { return top() + height; }
};
// The status label takes the whole width and the height of two lines above
// the bar: the instruction the user must follow wraps rather than being cut.
constexpr Frame kStatusFrame{20, 46, 385, 50};
constexpr Frame kBarFrame{20, 26, 380, 16};

struct WidgetDestroy {
  void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
};
using Widget = std::unique_ptr<GtkWidget, WidgetDestroy>;


struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};

gboolean runPosted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Layout = std::unique_ptr<PangoLayout, ObjectUnref>;

struct AttributesUnref {
  void operator()(PangoAttrList* attributes) const { pango_attr_list_unref(attributes); }
};
using Attributes = std::unique_ptr<PangoAttrList, AttributesUnref>;

// The smallest scale the status text is shrunk to; a font larger still lets
// the label grow beyond its frame.
constexpr double kSmallestStatusScale = 0.6;
constexpr double kStatusScaleStep = 0.05;

// Text attributes that draw at `scale` times the label's font.
Attributes scaled(double scale) {
  Attributes attributes(pango_attr_list_new());
  if (scale != 1.0) pango_attr_list_insert(attributes.get(), pango_attr_scale_new(scale));
  return attributes;
}

// The height of `text` wrapped into the status label's width, at `scale`
// times the label's font.
int statusHeight(GtkWidget* label, const char* text, double scale) {
  Layout layout(gtk_widget_create_pango_layout(label, text));
  pango_layout_set_width(layout.get(), kStatusFrame.width * PANGO_SCALE);
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  pango_layout_set_attributes(layout.get(), scaled(scale).get());
  int height = 0;
  pango_layout_get_pixel_size(layout.get(), nullptr, &height);
  return height;
}

// Two lines of a large desktop font (big text scaling) may not fit the
// label's frame: the text is then shrunk until they do, so the whole
// instruction shows. Run whenever the text or the font changes.
void fitStatus(GtkWidget* label) {
  const char* text = gtk_label_get_text(GTK_LABEL(label));
  double scale = 1.0;
  while (scale > kSmallestStatusScale && statusHeight(label, text, scale) > kStatusFrame.height) {
    scale -= kStatusScaleStep;
  }
  gtk_label_set_attributes(GTK_LABEL(label), scaled(scale).get());
}

void refitStatus(GtkWidget* label, gpointer) { fitStatus(label); }

gboolean pulse(gpointer bar) {
  gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
  return G_SOURCE_CONTINUE;
}

// The progress window stays until the recovery ends; closing it would hide
// a write in progress.
gboolean refuseClose(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

class GtkRecoveryUi final : public RecoveryUi {
 public:
  ~GtkRecoveryUi() override { hideProgress(); }

  int alert(const std::string& message, const std::string& informative,
            const std::vector<std::string>& buttons) override {
    Widget dialog(gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                         buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE,
                                         "%s", message.c_str()));
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog.get()), "%s",
                                             informative.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog.get()), "Velto");
    // The first button is the alert's action and sits at the trailing end,
    // the later ones before it (as in "取消" then the action), so they are
    // packed last to first.
    for (std::size_t i = buttons.size(); i-- > 0;) {
      gtk_dialog_add_button(GTK_DIALOG(dialog.get()), buttons[i].c_str(), static_cast<gint>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), buttons.empty() ? GTK_RESPONSE_OK : 0);
    bringToFront(dialog.get());
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog.get()));
    if (buttons.empty()) return response == GTK_RESPONSE_OK ? 0 : -1;
    return response >= 0 && static_cast<std::size_t>(response) < buttons.size() ? response : -1;
  }

  std::optional<std::filesystem::path> chooseFile(const std::string& title,
                                                  const std::string& message) override {
    // A chooser dialog rather than the portal-backed native one: only the
    // dialog has room for the explanatory message.
    Widget dialog(gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                              "取消", GTK_RESPONSE_CANCEL, "打开",
                                              GTK_RESPONSE_ACCEPT, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkWidget* label = gtk_label_new(message.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_widget_show(label);
    gtk_file_chooser_set_extra_widget(chooser, label);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_ACCEPT);
    bringToFront(dialog.get());
    if (gtk_dialog_run(GTK_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) return std::nullopt;
    std::unique_ptr<gchar, GFree> file(gtk_file_chooser_get_filename(chooser));
    if (!file) return std::nullopt;
    return std::filesystem::path(file.get());
  }

  void showProgress(const std::string& title, const std::string& status) override {
    hideProgress();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    progress_.reset(window);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kProgressWidth, kProgressHeight);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "delete-event", G_CALLBACK(refuseClose), nullptr);

    // A column rather than fixed positions: the wrapping label's height
    // depends on its width, which only a box asks for; the margins put each
    // child on its frame.
    GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(layout, kProgressWidth, kProgressHeight);
    status_ = gtk_label_new(status.c_str());
    gtk_label_set_xalign(GTK_LABEL(status_), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(status_), PANGO_WRAP_WORD_CHAR);
    // Its frame's width is all it gets: unlimited, a wrapping label asks for
    // more, and the window, which cannot be resized, would grow to give it.
    gtk_label_set_max_width_chars(GTK_LABEL(status_), 1);
    place(layout, status_, kStatusFrame, 0);
    GtkWidget* bar = gtk_progress_bar_new();
    place(layout, bar, kBarFrame, kStatusFrame.bottom());
    gtk_container_add(GTK_CONTAINER(window), layout);
    fitStatus(status_);
    g_signal_connect(status_, "style-updated", G_CALLBACK(refitStatus), nullptr);

    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    pulse_ = g_timeout_add(kPulseMilliseconds, pulse, bar);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  void setStatus(const std::string& status) override {
    if (status_ == nullptr) return;
    gtk_label_set_text(GTK_LABEL(status_), status.c_str());
    fitStatus(status_);
  }

  void hideProgress() override {
    if (pulse_ != 0) g_source_remove(pulse_);
    pulse_ = 0;
    status_ = nullptr;
    progress_.reset();
  }

  void post(std::function<void()> work) override {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runPosted, new std::function<void()>(std::move(work)),
                    deletePosted);
  }

  void run() override { gtk_main(); }
  void quit() override { gtk_main_quit(); }

 private:
  // Appends `child` to the column on `frame`, below a child that ends at
  // `above`.
  static void place(GtkWidget* column, GtkWidget* child, const Frame& frame, int above) {
    gtk_widget_set_size_request(child, frame.width, frame.height);
    gtk_widget_set_halign(child, GTK_ALIGN_START);
    gtk_widget_set_valign(child, GTK_ALIGN_START);
    gtk_widget_set_margin_start(child, frame.x);
    gtk_widget_set_margin_top(child, frame.top() - above);
    gtk_box_pack_start(GTK_BOX(column), child, FALSE, FALSE, 0);
  }

  // The tool has no window of its own to activate; each dialog asks to be
  // raised when it appears.
  static void bringToFront(GtkWidget* dialog) {
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  Widget progress_;
  GtkWidget* status_ = nullptr;  // owned by progress_
  guint pulse_ = 0;
};

}  // namespace

std::unique_ptr<RecoveryUi> makeGtkRecoveryUi() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkRecoveryUi>();
}

}  // namespace velto::platform::linux_gtk
