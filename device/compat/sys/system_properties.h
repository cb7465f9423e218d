/* bionic's <sys/system_properties.h>, which Debian's <cutils/properties.h> 29 includes on every
   libc: only the two sizes it uses, with bionic's values. */
#pragma once
#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92
