// The backlog viewer.
#include "screen/viewer.h"

bool viewer_open = false;
int16_t view_top = 0;

void viewer_reset() {
    viewer_open = false;
    view_top = 0;
}

int viewer_line_forward() {
    if (!viewer_open) return -1;
    // The pane itself is not drawn yet: nothing can open it.
    return -1;
}
