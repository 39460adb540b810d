// Commands whose features come with later work: they say so in the status line
// instead of doing nothing. Each is replaced by its real definition when it lands.
#include "app/app.h"

