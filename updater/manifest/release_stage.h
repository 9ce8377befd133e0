#pragma once
// Which release this installation takes when the manifest offers one to a
// share of the installations first. The choice is this installation's
// alone: an identity drawn at random once and kept in the installation
// (never sent anywhere), salted by the staged release, so that it stays in
// or out of a stage from one start to the next, widening a stage only adds
// installations, and each release draws another share.

#include <optional>
#include <string>

#include "log/support_log.h"
#include "manifest/manifest.h"

// Where an installation keeps its identity, relative to the working
// directory.
inline constexpr const char* installation_identity_path = "tessel-installation.id";

// Places run from 0 to stage_places - 1; a stage of P percent takes those
// below P * stage_places / 100.
inline constexpr unsigned stage_places = 10000;

// The identity kept at `path`: 32 lowercase hex digits, drawn from the
// system's random source and written whole when there is none there (or
// what is there is not one). None when it can be neither read nor kept: a
// choice made with it would not hold at the next start.
std::optional<std::string> installation_identity(const std::string& path);

// The place of the installation `identity` among all for the stage salted
// with `salt`: evenly spread over [0, stage_places).
unsigned stage_place(const std::string& identity, const std::string& salt);

// The release of `manifest` this installation takes, said to `log`: its
// stage's, where it offers one and the installation's place (by the
// identity at `identity_path`) is within its share; otherwise the release
// before. The result offers no stage and keeps the manifest's signed claims.
Manifest take_release(Manifest manifest, const std::string& identity_path, SupportLog* log);
