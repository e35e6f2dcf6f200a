// The table of user-interface operations the transfers call.
#include "bplus/ui_ops.h"

namespace {

void quiet() {}
int16_t no_char() {
    return -1;
}
void quiet_name(const char*) {}
void quiet_size(uint32_t) {}
void quiet_progress(uint32_t, uint32_t, uint16_t) {}
void quiet_sizes(uint32_t, uint32_t) {}
void quiet_check(int) {}
// No one to ask: no is the answer that deletes and replaces nothing.
int answer_no(const char*) {
    return 0;
}
int no_name(char* buffer) {
    if (buffer != nullptr) buffer[0] = '\0';
    return -1;
}

const bplus_ui_ops quiet_ui = {quiet,       no_char,        quiet,  quiet_name,
                               quiet_size,  quiet_progress, quiet,  quiet_check,
                               quiet_sizes, answer_no,      no_name};

const bplus_ui_ops* ui = &quiet_ui;

}  // namespace

void bplus_set_ui(const bplus_ui_ops* ops) {
    ui = ops != nullptr ? ops : &quiet_ui;
}

const bplus_ui_ops& bplus_ui() {
    return *ui;
}
