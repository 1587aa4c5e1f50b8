// The constants' former place, kept only while src/model/result.cpp (whose
// edits are in flight on another branch) still includes it; once that branch
// is in, its include becomes "state/constants.hpp" and this file goes.
#pragma once

#include "state/constants.hpp"
