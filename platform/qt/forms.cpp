// Windows described as forms, rendered on the GUI thread.
#include "platform/qt/state.h"

namespace qtbridge {

void ApplyForm(const ui::Change&) {}

}  // namespace qtbridge
