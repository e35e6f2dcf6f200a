// The backlog viewer: a pane above the terminal that shows older lines.
#pragma once

#include <cstdint>

extern bool viewer_open;  // the pane is shown
extern int16_t view_top;  // relative number of the pane's top line

// One line forward; nothing while the viewer is closed.
int viewer_line_forward();
