/* external/fdlibm is not in Debian: its entry points, implemented by fdlibm.c over glibc libm. */
#pragma once
double ieee_acos(double);
double ieee_asin(double);
double ieee_atan(double);
double ieee_atan2(double, double);
double ieee_cbrt(double);
double ieee_cos(double);
double ieee_cosh(double);
double ieee_exp(double);
double ieee_expm1(double);
double ieee_hypot(double, double);
double ieee_log(double);
double ieee_log10(double);
double ieee_log1p(double);
double ieee_pow(double, double);
double ieee_remainder(double, double);
double ieee_sin(double);
double ieee_sinh(double);
double ieee_sqrt(double);
double ieee_tan(double);
double ieee_tanh(double);
