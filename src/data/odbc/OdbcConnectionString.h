#pragma once

#include <string>

// "KEY=VALUE;" for a driver connection string: a value that holds a
// separator or a brace, or starts or ends with a space, is put in braces
// with each closing brace doubled, so that it reaches the driver unchanged.
std::string OdbcConnectionAttribute(const std::string& key, const std::string& value);

// Settings of the PostgreSQL driver that save round trips, for the data
// source dsn, as connection attributes ("Protocol=7.4-1;..."); only those
// that neither the data source's own entries nor its driver's section set.
// Empty when the data source's driver is not PostgreSQL's or it sets them all.
std::string PostgresDriverOptions(const std::string& dsn);
