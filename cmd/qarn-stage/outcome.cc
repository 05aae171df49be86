/*
 * Turns table states and fates into the words shown to the user, and makes table names unambiguous
 * to print.
 */
#include "cmd/qarn-stage/outcome.h"

#include "internal/platform/text.h"

namespace qarnstage {

const char* StateName(TableState state) {
  switch (state) {
    case TableState::Verified: return "verified";
    case TableState::Failed: return "failed";
    case TableState::Cancelled: return "cancelled";
    case TableState::Refused: return "refused";
    case TableState::NotStaged: return "not staged";
  }
  // Neither switch has a default; only a value outside the enumerators gets here.
  return "unknown";
}

const char* FateName(TableFate fate) {
  switch (fate) {
    case TableFate::Kept: return "kept";
    case TableFate::Published: return "published";
    case TableFate::Dropped: return "dropped";
    case TableFate::None: return "none";
  }
  return "unknown";
}

std::string DisplayName(const std::string& name) {
  // An empty name counts as not bare, so it is quoted rather than vanishing from a line. "a.b-1"
  // stays bare; "my table" is quoted for its space.
  const bool bare = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789_-.") == std::string::npos;
  return bare ? name : platform::Quote(name);
}

}  // namespace qarnstage
