#ifndef VELTO_SQLITE_SHIM_H
#define VELTO_SQLITE_SHIM_H

#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

/* sqlite3_db_config for an option that takes one int and reports the new setting
   through an int pointer (which may be NULL). Returns SQLite's result code. */
int velto_sqlite3_db_config_int(sqlite3* db, int option, int value, int* current);

#ifdef __cplusplus
}
#endif

#endif
