/* external/fdlibm is not in Debian: StrictMath goes to glibc libm (results need not be bit-exact). */
#include <math.h>
double ieee_acos(double a) { return acos(a); }
double ieee_asin(double a) { return asin(a); }
double ieee_atan(double a) { return atan(a); }
double ieee_atan2(double a, double b) { return atan2(a, b); }
double ieee_cbrt(double a) { return cbrt(a); }
double ieee_cos(double a) { return cos(a); }
double ieee_cosh(double a) { return cosh(a); }
double ieee_exp(double a) { return exp(a); }
double ieee_expm1(double a) { return expm1(a); }
double ieee_hypot(double a, double b) { return hypot(a, b); }
double ieee_log(double a) { return log(a); }
double ieee_log10(double a) { return log10(a); }
double ieee_log1p(double a) { return log1p(a); }
double ieee_pow(double a, double b) { return pow(a, b); }
double ieee_remainder(double a, double b) { return remainder(a, b); }
double ieee_sin(double a) { return sin(a); }
double ieee_sinh(double a) { return sinh(a); }
double ieee_sqrt(double a) { return sqrt(a); }
double ieee_tan(double a) { return tan(a); }
double ieee_tanh(double a) { return tanh(a); }
