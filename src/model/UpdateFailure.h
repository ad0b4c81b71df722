#pragma once

#include <concepts>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/JsonError.h"
#include "base/Url.h"
#include "model/AppSourceType.h"
#include "model/ArchitectureContext.h"
#include "model/ArtifactType.h"
#include "model/BinarySlices.h"
#include "model/UpdateErrorCategory.h"

namespace tandrel {

// What the user is shown of a failing update step.

// Machine, source and artifact facts at the time of a failure.
struct UpdateFailureContext {
    CPUArchitecture hardwareArch = CPUArchitecture::x86_64;
    CPUArchitecture processArch = CPUArchitecture::x86_64;
    bool isRosetta = false;
    std::optional<Url> selectedURL;
    std::optional<std::string> sourceIdentifier;
    std::optional<AppSourceType> sourceType;
    std::map<std::string, std::string> sourceMetadata;
    std::optional<ArtifactType> artifactType;
    std::optional<BinarySlices> detectedArtifactSlices;
    std::optional<BinarySlices> installedSlices;

    bool operator==(const UpdateFailureContext&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<UpdateFailureContext, JsonError> fromJson(const JsonReader& reader);
};

// What the operation record holds and the user is shown.
struct UpdateFailurePresentation {
    std::string code;
    std::string title;
    std::string message;
    std::optional<std::string> recoverySuggestion;

    bool operator==(const UpdateFailurePresentation&) const = default;
};

// A failure of one update step.
struct UpdateFailure {
    UpdateErrorCategory category;
    std::string message;  // written by the failing step; may be empty
    UpdateFailureContext context;
    // Advice for this failure's own cause, in place of the category's, where the category covers
    // causes that need different advice (a 404 is not fixed by checking the connection).
    std::optional<std::string> recoverySuggestion = std::nullopt;

    // The message redacted (the category's default message when that leaves nothing; white space
    // alone is kept as it is) under the category's code, title and suggestion (or the failure's own).
    UpdateFailurePresentation presentation() const;
    // "[" + code + "] " + message of the presentation.
    std::string description() const;
};

// A failure names its own category (so it can be carried where any classified error can).
UpdateErrorCategory updateErrorCategory(const UpdateFailure& failure);

// An installer package that was not opened because no complete verification profile covers it.
struct UnverifiedPackageExecutionError {
    std::string packageDescription;

    bool operator==(const UnverifiedPackageExecutionError&) const = default;

    std::string description() const;
};

UpdateErrorCategory updateErrorCategory(const UnverifiedPackageExecutionError& error);
std::string updateErrorDescription(const UnverifiedPackageExecutionError& error);

// An error of a type the taxonomy does not know, carried with its description.
struct ForeignError {
    std::string message;

    std::string description() const { return message; }
};

// An error type that names its category: `updateErrorCategory(error)` is found beside the type.
// Optional, also beside it: `updateErrorDescription(error)` (else the type's own `description()`), the sentence shown when the taxonomy
// has no failure of its own for it (without one the generic message is shown), and
// `isInstalledStateChangedError(error)` for an error that means the installed application changed
// under the candidate, and `updateErrorRecoverySuggestion(error)` for advice that depends on more than
// the category (empty: the category's).
template <class E>
concept UpdateErrorClassified = requires(const E& error) {
    { updateErrorCategory(error) } -> std::same_as<UpdateErrorCategory>;
};

// A free `description(error)` found beside the error's type. Looked up here, at namespace scope:
// inside ClassifiedError the member `description()` would hide it.
template <class E>
concept HasFreeDescription = requires(const E& error) { description(error); };

template <HasFreeDescription E>
std::string freeDescription(const E& error) {
    return std::string(description(error));
}

// An error of any subsystem as the taxonomy reads it, through the functions declared beside its
// type. Copies share the error.
class ClassifiedError {
public:
    template <UpdateErrorClassified E>
    ClassifiedError(E error)  // NOLINT(google-explicit-constructor): every classified error converts
        : classified_(std::make_shared<const Holder<E>>(std::move(error))) {}

    UpdateErrorCategory category() const { return classified_->category(); }
    std::string description() const { return classified_->description(); }
    bool isInstalledStateChanged() const { return classified_->isInstalledStateChanged(); }
    std::optional<std::string> recoverySuggestion() const { return classified_->recoverySuggestion(); }

    // The error itself when it is of type E, else nullptr.
    template <class E>
    const E* get() const {
        const auto* holder = dynamic_cast<const Holder<E>*>(classified_.get());
        return holder ? &holder->error : nullptr;
    }

private:
    class Classifying {
    public:
        virtual ~Classifying() = default;
        virtual UpdateErrorCategory category() const = 0;
        virtual std::string description() const = 0;
        virtual bool isInstalledStateChanged() const = 0;
        virtual std::optional<std::string> recoverySuggestion() const = 0;
    };

    template <class E>
    class Holder final : public Classifying {
    public:
        explicit Holder(E value) : error(std::move(value)) {}
        UpdateErrorCategory category() const override { return updateErrorCategory(error); }
        std::string description() const override {
            if constexpr (requires { updateErrorDescription(error); }) return updateErrorDescription(error);
            else if constexpr (requires { error.description(); }) return std::string(error.description());
            else if constexpr (HasFreeDescription<E>) return freeDescription(error);
            else return {};
        }
        bool isInstalledStateChanged() const override {
            if constexpr (requires { isInstalledStateChangedError(error); }) return isInstalledStateChangedError(error);
            else return false;
        }
        std::optional<std::string> recoverySuggestion() const override {
            if constexpr (requires { updateErrorRecoverySuggestion(error); }) return updateErrorRecoverySuggestion(error);
            else return std::nullopt;
        }
        E error;
    };

    std::shared_ptr<const Classifying> classified_;
};

// Any error an update step can end with.
using UpdateErrorValue = std::variant<UpdateFailure, ClassifiedError, ForeignError>;

// The category of any error; installationFailed for a type the mapping does not list, including
// UpdateFailure itself (callers read its category directly).
UpdateErrorCategory categoryOf(const UpdateErrorValue& error);
// The advice of any error when it is not its category's (see UpdateFailure::recoverySuggestion).
std::optional<std::string> recoverySuggestionOf(const UpdateErrorValue& error);

// The presentation of any error: a failure's own, the installed-state-changed one for a plan
// builder's installedStateChanged, otherwise "update.unknown" with the error's description.
UpdateFailurePresentation presentationOf(const UpdateErrorValue& error);

// The description of an error as a foreign error would carry it.
std::string describe(const UpdateErrorValue& error);

}  // namespace tandrel
