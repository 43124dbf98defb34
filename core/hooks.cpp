/*
 * Holds the single hook table; constinit rejects defaults needing run-time initialisation.
 */
#include "core/hooks.h"

constinit ProgramHooks Hooks;
