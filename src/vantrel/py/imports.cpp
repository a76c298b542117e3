#include "py/imports.h"

namespace vantrel::py {

Imports& imports() {
  static Imports* im = new Imports();  // never destroyed: it holds Python objects
  return *im;
}

}  // namespace vantrel::py
