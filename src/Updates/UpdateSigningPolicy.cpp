/*
 * Decides from prepared facts whether an update's signer may replace the running one. decide()
 * first looks for a match with the running copy's requirement, which keeps the permissions.
 * Otherwise it tests the rules for the running copy's kind of signer, and the result is either a
 * reset of the permissions or the error that refusal() words for that pair of signers.
 */
#include "Updates/UpdateSigningPolicy.hpp"

namespace velnor {

namespace {
using Kind = UpdateSigner::Kind;
} // namespace

const std::set<std::string>& UpdateSigningPolicy::trustedTeams() {
    static const std::set<std::string> none;
    return none;
}

UpdateSigningVerdict UpdateSigningPolicy::decide(const UpdateSigningFacts& facts,
                                                 const std::set<std::string>& trustedTeams,
                                                 bool allowLegacyAdHoc) {
    // This match settles the matter alone; the signer kinds are not compared.
    if (facts.satisfiesRunningRequirement)
        return UpdateSigningVerdict::keepsPermissions;
    const UpdateSigner& candidate = facts.candidate;
    // The pinned requirement is enough for every kind of running signer, but the permissions are
    // then reset.
    bool accepted = facts.satisfiesPinnedRequirement;
    switch (facts.running.kind) {
    case Kind::appleTeam:
        // Both sides must be team-signed with the same team value.
        accepted = accepted || (candidate.kind == Kind::appleTeam && candidate.value == facts.running.value);
        break;
    // Nothing is added here: a copy signed by a certificate accepts only what meets one of the two
    // requirements, and the certificate values are not compared.
    case Kind::certificate:
        break;
    case Kind::adHoc:
        // With the empty set from trustedTeams(), this leaves the pinned requirement, or an ad-hoc
        // candidate while allowLegacyAdHoc is set.
        accepted = accepted ||
                   (candidate.kind == Kind::appleTeam && trustedTeams.contains(candidate.value)) ||
                   (candidate.kind == Kind::adHoc && allowLegacyAdHoc);
        break;
    }
    if (!accepted)
        throw refusal(facts.running, candidate);
    return UpdateSigningVerdict::resetsPermissions;
}

UpdateInstallError UpdateSigningPolicy::refusal(const UpdateSigner& running, const UpdateSigner& candidate) {
    std::string sentence;
    // The wording depends on both signers, so that it says nothing untrue about the installed
    // copy. A team candidate is "другим" against a signed copy but "незнакомым" against an ad-hoc
    // one, which has no developer to differ from.
    switch (candidate.kind) {
    case Kind::appleTeam:
        if (running.kind == Kind::appleTeam)
            sentence = "Обновление подписано другим разработчиком (команда " + candidate.value +
                       ", у установленной версии — " + running.value + "). ";
        else if (running.kind == Kind::certificate)
            sentence = "Обновление подписано другим разработчиком (команда " + candidate.value +
                       "), не тем, которым подписана установленная версия. ";
        else
            sentence = "Обновление подписано незнакомым разработчиком (команда " + candidate.value + "). ";
        break;
    case Kind::certificate:
        if (running.kind == Kind::adHoc)
            sentence = "Обновление подписано незнакомым сертификатом (SHA-1 " +
                       shortFingerprint(candidate.value) + "). ";
        else
            sentence = "Обновление подписано другим сертификатом (SHA-1 " +
                       shortFingerprint(candidate.value) +
                       "), не тем, которым подписана установленная версия. ";
        break;
    case Kind::adHoc:
        if (running.kind == Kind::appleTeam)
            sentence = "Обновление не подписано сертификатом разработчика, а установленная версия подписана "
                       "(команда " +
                       running.value + "). ";
        else if (running.kind == Kind::certificate)
            sentence = "Обновление не подписано сертификатом, а установленная версия подписана. ";
        else // saying the installed copy is signed would be false
            sentence = "Обновление не подписано сертификатом, и установленная версия тоже не подписана. ";
        break;
    }
    return UpdateInstallError::signerMismatch(sentence +
                                              "Устанавливать не будем — обратитесь к администратору.");
}

// A shorter fingerprint comes back whole, and an empty one stays empty.
std::string UpdateSigningPolicy::shortFingerprint(std::string_view fingerprint) {
    return std::string(fingerprint.substr(0, 12));
}

} // namespace velnor
