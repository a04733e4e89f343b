#pragma once
// Demo data, dated relative to the day it is loaded so that it never goes stale.

#include <QDate>

#include "appserver/database.h"

namespace appserver {

// Loads the demo data when the database holds no branch; returns false when it was not empty.
bool LoadDemoData(Db& db, const QDate& today);

}  // namespace appserver
