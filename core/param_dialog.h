// The dialog that changes the line parameters while TSUBAME runs.
#pragma once

void param_dialog();
void param_dialog_reset();  // the remembered field back to the first. For tests.
