#include "VeltoSQLiteShim/VeltoSQLiteShim.h"

int velto_sqlite3_db_config_int(sqlite3* db, int option, int value, int* current) {
    return sqlite3_db_config(db, option, value, current);
}
