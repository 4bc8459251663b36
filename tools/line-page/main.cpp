// SPDX-License-Identifier: MIT
// tiltcal-line: the line's page in the browser (src/line_page). Wiring only.
#include "line_page/serve.h"

int main(int argc, char** argv) {
    return tiltcal::line_page::runLinePage(argc, argv);
}
