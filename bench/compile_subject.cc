// The file that compile_bench builds: a configuration record with a secret field
// and a function that fills it, optionally with nlohmann JSON and a function that
// encodes the record. The field is a std::string unless HUSHVAL_FIELD is defined.
#include <string>
#include <utility>

#if defined(WITH_JSON)
#include <nlohmann/json.hpp>
#endif

#if defined(HUSHVAL_FIELD)
#include <hushval/opaque.h>
using Secret = hushval::String;
#else
using Secret = std::string;
#endif

struct Database {
  std::string user;
  Secret password;
};

Database Load(std::string user, std::string password) { return {std::move(user), Secret(std::move(password))}; }

#if defined(WITH_JSON)
nlohmann::json Encode(const Database& db) { return {{"user", db.user}, {"password", db.password}}; }
#endif
