/*
 * Encodes and decodes the status record under fixed archive keys, and builds the table that ties
 * each request to its selector text, D-Bus member name, type signatures and allowed classes. Both
 * the selector and the member can be looked up by name, and an entry can also be found by its
 * request.
 */
#include "PowerHelperProtocol.h"

#include "PowerHelperConstants.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

namespace zelvo {

HelperStatus::HelperStatus(std::string helperVersion, bool heldByHelper,
                           std::int64_t systemSleepDisabled, std::int64_t leaseSecondsRemaining,
                           std::optional<std::string> errorMessage)
    : helperVersion_(std::move(helperVersion)), heldByHelper_(heldByHelper),
      systemSleepDisabled_(systemSleepDisabled), leaseSecondsRemaining_(leaseSecondsRemaining),
      errorMessage_(std::move(errorMessage)) {}

// The five keys written here are the ones decode reads back, so renaming one on either side alone
// breaks the round trip.
void HelperStatus::encode(KeyedArchive& coder) const {
    coder.encodeObject(helperVersion_, "helperVersion");
    coder.encodeBool(heldByHelper_, "heldByHelper");
    coder.encodeInteger(systemSleepDisabled_, "systemSleepDisabled");
    coder.encodeInteger(leaseSecondsRemaining_, "leaseSecondsRemaining");
    coder.encodeObject(errorMessage_, "errorMessage");
}

std::optional<HelperStatus> HelperStatus::decode(const KeyedArchive& coder) {
    // Without a string here there is no record, whatever else the archive holds: a missing key, nil
    // and a value of another type alike.
    const auto* version = coder.find("helperVersion");
    const auto* helperVersion = version != nullptr ? std::get_if<std::string>(version) : nullptr;
    if (helperVersion == nullptr) {
        return std::nullopt;
    }
    // Only helperVersion is checked for its type; the other four fields are taken as the archive's
    // decode calls return them.
    const bool heldByHelper = coder.decodeBool("heldByHelper");
    const auto systemSleepDisabled = coder.decodeInteger("systemSleepDisabled");
    const auto leaseSecondsRemaining = coder.decodeInteger("leaseSecondsRemaining");
    auto errorMessage = coder.decodeString("errorMessage");
    return HelperStatus(*helperVersion, heldByHelper, systemSleepDisabled, leaseSecondsRemaining,
                        std::move(errorMessage));
}

namespace {

// Returns the first match, or null. The pointer refers into selectors, so it is valid only while
// that interface object lives.
template <typename Matches>
const PowerHelperSelector* findSelector(const std::vector<PowerHelperSelector>& selectors,
                                        Matches matches) {
    const auto found = std::find_if(selectors.begin(), selectors.end(), matches);
    return found == selectors.end() ? nullptr : &*found;
}

} // namespace

const PowerHelperSelector* PowerHelperInterface::selectorNamed(std::string_view selector) const {
    return findSelector(selectors, [&](const auto& each) { return each.selector == selector; });
}

const PowerHelperSelector* PowerHelperInterface::memberNamed(std::string_view member) const {
    return findSelector(selectors, [&](const auto& each) { return each.member == member; });
}

// Unlike the two name lookups, which return null, a request with no entry is an error here, and it
// throws.
const PowerHelperSelector& PowerHelperInterface::selectorFor(PowerHelperRequest request) const {
    const auto* found =
        findSelector(selectors, [&](const auto& each) { return each.request == request; });
    if (found == nullptr) {
        throw std::out_of_range("The interface does not carry this request");
    }
    return *found;
}

// Each call builds a new table. Each entry reads: request, selector, member, two D-Bus signatures
// ("x" is a 64-bit integer, "b" a boolean, "as" an array of strings, "a{sv}" a string-to-variant
// dictionary) and the class names allowed, which only status lists.
PowerHelperInterface powerHelperInterface() {
    using enum PowerHelperRequest;
    return PowerHelperInterface{
        PowerHelperConstants::interfaceName,
        {
            {hold,
             "holdLidSleepDisabledWithLeaseSeconds:reply:",
             "HoldLidSleepDisabled",
             "x",
             "bas",
             {}},
            {release, "releaseWithReply:", "Release", "", "bas", {}},
            {status, "statusWithReply:", "Status", "", "sa{sv}", {HelperStatus::className}},
        },
    };
}

} // namespace zelvo
