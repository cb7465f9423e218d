/* Bionic's property limits, which <cutils/properties.h> expects from libc. */
#pragma once
#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92
