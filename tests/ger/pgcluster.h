#pragma once
// A throwaway PostgreSQL server for tests: KVR_TEST_PG_URL when set, otherwise a cluster
// of scripts/pg-test-server.sh in a temporary folder, stopped when the program ends.

#include <QString>

// The server's URI, or an empty text with `why` set when none could be had;
// `notInstalled` tells whether that is because PostgreSQL is not installed here.
QString TestPostgresUrl(QString* why = nullptr, bool* notInstalled = nullptr);
