/*
 * Holds the one Process instance, constructed on the first process() call.
 */
#include "firmware/transport/process.h"

namespace velto::firmware {

Process& process() {
  static Process current;
  return current;
}

}  // namespace velto::firmware
