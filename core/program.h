// The whole program back to its start, module by module, top floor first:
// core's settings, log and status cells, the transfer window (its
// operations handed to the transfers again), the transfers, the line, the
// screen. The machine is not touched. For tests and fuzz targets.
#pragma once

void program_reset();
