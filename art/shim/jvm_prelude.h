// ART 11 headers use assert and isnan unqualified, which the Android toolchain brings in implicitly.
#include <assert.h>
#include <cmath>
using std::isnan;
