#include "app/run.h"

#include "base/diag.h"

namespace quillmar::app {

int run(int, char**) {
  diag::line("not built yet");
  return 1;
}

}  // namespace quillmar::app
