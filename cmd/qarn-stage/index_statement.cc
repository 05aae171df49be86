/*
 * Takes the store's compiled CREATE INDEX statement and swaps only its key list for one with
 * directions. To find that list, IndexStatement rebuilds the statement's beginning with ascending
 * keys and requires the compiled text to match it byte for byte. Whatever follows the list is
 * passed on unchanged.
 */
#include "cmd/qarn-stage/index_statement.h"

#include "internal/pgstore/names.h"
#include "internal/pgstore/schema.h"

namespace qarnstage {
namespace {

// A key as the store's compiler writes it.
std::string keyText(const protocol::IndexKey& key) {
  // Must spell a key exactly as the compiled statement does; any difference makes the comparison
  // in IndexStatement fail with an error.
  const std::string column = pgstore::QuoteIdentifier(key.Column);
  if (key.Transform == "ascii_casefold") {
    return "translate(" + column + ", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')";
  }
  return column;
}

}  // namespace

platform::Result<std::string> IndexStatement(const std::string& schema, const protocol::SchemaObject& index,
                                             const std::vector<bool>& descending) {
  QARN_ASSIGN_OR_RETURN(std::string sql, pgstore::createIndexSQL(schema, index));
  if (descending.empty()) return sql;
  const protocol::IndexDescriptor& descriptor = *index.Descriptor.Index;
  if (descending.size() != descriptor.Keys.size()) return platform::Fail("index key directions do not match its keys");
  const std::string head = std::string("CREATE ") + (descriptor.Unique ? "UNIQUE " : "") + "INDEX " +
                           pgstore::QuoteIdentifier(pgstore::physicalName(index.Name)) + " ON " +
                           pgstore::QuoteIdentifier(schema) + "." +
                           pgstore::QuoteIdentifier(pgstore::physicalName(index.TableName)) + " (";
  std::string ascending, directed;
  for (std::size_t i = 0; i < descriptor.Keys.size(); ++i) {
    const std::string key = keyText(descriptor.Keys[i]);
    ascending += (i ? "," : "") + key;
    directed += (i ? "," : "") + key + (descending[i] ? " DESC" : "");
  }
  // The closing parenthesis is compared too, so extra text after the last key is noticed instead
  // of being kept behind a DESC.
  if (sql.compare(0, head.size() + ascending.size() + 1, head + ascending + ")") != 0) {
    return platform::Fail("index key directions cannot be carried: the compiled statement has another form");
  }
  // With b descending, "(a,b) REST" becomes "(a,b DESC) REST": the kept tail starts at the
  // parenthesis.
  return head + directed + sql.substr(head.size() + ascending.size());
}

}  // namespace qarnstage
