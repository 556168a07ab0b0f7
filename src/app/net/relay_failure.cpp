/*
 * Rethrows a stored exception so that the first matching handler names its kind, keeping a copy of
 * the error for a refusal.
 */
#include "app/net/relay_failure.h"

#include "app/core/errors.h"

namespace lumavine {

RelayFailure classifyRelayFailure(const std::exception_ptr& failure) {
    try {
        // The pointer must hold an exception: rethrowing a null one is undefined.
        std::rethrow_exception(failure);
    } catch (const UpgradeRequiredException&) {
        return {.kind = RelayFailure::Kind::UpgradeRequired};
    } catch (const StorageQuotaException&) {
        return {.kind = RelayFailure::Kind::StorageQuota};
    } catch (const ApiException& e) {
        return {.kind = RelayFailure::Kind::Refusal, .refusal = e};
    } catch (const FormatException&) {
        return {.kind = RelayFailure::Kind::Format};
    } catch (...) {
        return {};
    }
}

}  // namespace lumavine
