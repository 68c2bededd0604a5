#pragma once

// What every record declared as a table of rows shares. A table is a macro of rows, `X(...)` each,
// whose first three columns are the field's name (also its key on every wire), its C++ type and its
// value in a new record; the columns after those are the table's own (see StateRecords.h and
// SharedBatteryState.h).

// The struct's member for one row.
#define BRX_RECORD_FIELD(key, type, start, ...) type key = start;
