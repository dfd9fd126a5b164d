// SPDX-License-Identifier: MIT
#include <export/export.h>

int main(void) {
  Init();
  Init();
  return 0;
}
