// Owning handles for libpq objects, each released by its own libpq function.
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace pgclient {

// Ties each libpq object to the function that must free it, so that a unique_ptr releases it on
// every way out of a scope. The deleters hold no state and need no null check, as unique_ptr does
// not call them for an empty handle.
struct ConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
struct CancelDeleter {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};
struct ConninfoDeleter {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
struct PqMemoryDeleter {
  void operator()(void* memory) const { PQfreemem(memory); }
};

using ConnHandle = std::unique_ptr<PGconn, ConnDeleter>;
using ResultHandle = std::unique_ptr<PGresult, ResultDeleter>;
using CancelHandle = std::unique_ptr<PGcancel, CancelDeleter>;
using ConninfoHandle = std::unique_ptr<PQconninfoOption, ConninfoDeleter>;
using PqMemory = std::unique_ptr<char, PqMemoryDeleter>;

}  // namespace pgclient
