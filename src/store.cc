/*
 * Wraps the ::pgstore store in a movable handle that owns it and passes the calls on. Open makes
 * the handle; once moved from, it holds no store and may only be closed, assigned to or destroyed.
 */
#include "qarn/pgstore/store.h"

#include <utility>

#include "internal/pgstore/store.h"
#include "src/settings_config.h"

namespace qarn::pgstore {

Store::Store(std::unique_ptr<::pgstore::Store> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;

Store& Store::operator=(Store&& other) noexcept {
  // Without this test, assigning a handle to itself would close the store it keeps.
  if (this != &other) {
    Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Store::~Store() { Close(); }

void Store::Close() {
  // The pointer is null after a move. It is not cleared here, so the destructor calls the inner
  // Close again after an explicit one.
  if (impl_) impl_->Close();
}

Result<void> Store::Ping(const Context& ctx) { return impl_->Ping(ctx); }

Result<void> Store::Preflight(const Context& ctx) { return impl_->Preflight(ctx); }

Result<void> Store::AcquireLock(const Context& ctx) { return impl_->AcquireLock(ctx); }

std::string Store::q(std::string_view name) const { return impl_->q(name); }

Result<StagedTable> Store::StageTable(const Context& ctx, std::string_view snapshot, TableManifest object,
                                      const PageSource& fetch) {
  return impl_->StageTable(ctx, snapshot, std::move(object), fetch);
}

void Store::DropStages(const Context& ctx, std::span<const StagedTable> tables,
                       const std::optional<FileStage>& fileStage) {
  impl_->DropStages(ctx, tables, fileStage);
}

Result<Store> Open(const Context& ctx, StoreSettings settings) {
  QARN_ASSIGN_OR_RETURN(std::unique_ptr<::pgstore::Store> opened, ::pgstore::Open(ctx, ToConfig(settings)));
  return Store(std::move(opened));
}

}  // namespace qarn::pgstore
