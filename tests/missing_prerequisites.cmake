# SPDX-License-Identifier: MIT
# The one test of a build that lacks what the tests need: it fails, naming
# what to install.
#   cmake -DMISSING=<what> -P missing_prerequisites.cmake
message(FATAL_ERROR "The tests were not built: they need ${MISSING}. Install it and configure again.")
