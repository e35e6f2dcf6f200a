// The transfers' user interface for the tests of B Plus alone, in place of
// the transfer window's (a floor above): keys served as a transfer's wait
// serves them (extended ones to the backlog viewer, characters read), the
// retries counted, nothing shown, and every question answered no.
#pragma once

void fake_ui_install();
int fake_ui_retries();  // show_retry calls since fake_ui_install
