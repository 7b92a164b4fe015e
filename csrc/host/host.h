// The host layer in one include.
#pragma once
#include "host/arg_types.h"
#include "host/arrays.h"
#include "host/attrs.h"
#include "host/classes.h"
#include "host/convert.h"
#include "host/counts.h"
#include "host/errors.h"
#include "host/imports.h"
#include "host/module.h"
#include "host/ops.h"
#include "host/text.h"
