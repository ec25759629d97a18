#include "web/settings_save.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/avisos.h"
#include "base/config_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "web/app_hooks.h"
#include "web/status.h"

namespace corvane {

namespace {

using Json = nlohmann::ordered_json;

std::string member_text(const Json& change, const char* name) {
    if (!change.is_object()) return {};
    auto it = change.find(name);
    if (it == change.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The log is shown on the help page and sent along with reports: the AI
// service key must never appear in it.
std::string value_for_log(std::string_view section, std::string_view key, const std::string& value) {
    if (section == "ia" && key == "clave_gemini")
        return fmt::format("(oculta, {} caracteres)", code_points(value));
    return value;
}

// The key combinations the settings page edits, with the names it gives them.
struct HotkeyRow {
    const char* section;
    const char* key;
    const char* label;
};
constexpr std::array<HotkeyRow, 3> kHotkeyRows{{
    {"teclas", "guardar", "Guardar clip"},
    {"visor", "tecla", "Abrir Clips"},
    {"actualizaciones", "tecla", "Buscar / instalar actualización"},
}};

const KeyCombo& hotkey_of(const Settings& s, std::size_t row) {
    switch (row) {
        case 0:
            return s.teclas.guardar;
        case 1:
            return s.visor.tecla;
        default:
            return s.actualizaciones.tecla;
    }
}

std::optional<std::size_t> hotkey_row(std::string_view section, std::string_view key) {
    for (std::size_t i = 0; i < kHotkeyRows.size(); ++i)
        if (section == kHotkeyRows[i].section && key == kHotkeyRows[i].key) return i;
    return std::nullopt;
}

// The keys a combination holds down: Ctrl+W and W+Ctrl are one combination.
std::vector<std::uint32_t> key_set(std::vector<std::uint32_t> codes) {
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

// The combination a written value gives once the configuration is loaded: a
// value that is not a combination (the empty one included) leaves the default.
std::vector<std::uint32_t> effective_keys(std::size_t row, const std::string& value) {
    if (auto codes = config_parse_hotkey(value)) return key_set(std::move(*codes));
    return key_set(hotkey_of(Settings{}, row).codes);
}

struct HotkeyChange {
    std::size_t index;  // in "cambios"
    std::size_t row;
    std::vector<std::uint32_t> keys;
    std::string text;  // as the page wrote it
    bool refused = false;
};

// One press of a combination used twice would run both actions: such a
// change is refused (the file keeps the row's earlier combination) and the
// reply names both actions. The combinations are compared as they will stand
// after the whole request, so swapping two of them in one save works.
std::map<std::size_t, std::string> doubled_hotkeys(const Json& changes) {
    std::vector<HotkeyChange> wanted;
    std::size_t index = 0;
    for (const Json& change : changes) {
        const std::string section = member_text(change, "s");
        const std::string key = member_text(change, "k");
        if (auto row = hotkey_row(section, key)) {
            const std::string value = ui_clean_setting_value(member_text(change, "v"));
            const bool combination = config_parse_hotkey(value).has_value();
            wanted.push_back({index, *row, effective_keys(*row, value),
                              combination ? value : hotkey_of(Settings{}, *row).text});
        }
        ++index;
    }
    std::map<std::size_t, std::string> refused;
    if (wanted.empty()) return refused;
    const Settings current = config_load();
    // Each row's combination as the request leaves it: its last change not
    // refused, else the file's.
    auto final_keys = [&](std::size_t row) {
        for (auto it = wanted.rbegin(); it != wanted.rend(); ++it)
            if (it->row == row && !it->refused) return it->keys;
        return key_set(hotkey_of(current, row).codes);
    };
    for (HotkeyChange& change : wanted) {
        for (std::size_t other = 0; other < kHotkeyRows.size(); ++other) {
            if (other == change.row || final_keys(other) != change.keys) continue;
            change.refused = true;
            refused[change.index] = fmt::format(
                "«{}» y «{}» no pueden usar la misma combinación ({}): «{}» se queda como estaba",
                kHotkeyRows[other].label, kHotkeyRows[change.row].label, change.text,
                kHotkeyRows[change.row].label);
            break;
        }
    }
    return refused;
}

// A clips folder where no clip can be written is refused with the system's
// reason; the folder is created when it is missing, as the first clip would.
std::optional<std::string> unusable_clips_folder(const std::string& value) {
    const std::filesystem::path folder = settings_clips_folder(value, app_dir());
    const int err = folder_check_writable(folder);
    if (err == 0) return std::nullopt;
    return fmt::format(
        "no se pueden guardar clips en {}: {}; la carpeta de clips se queda como estaba",
        folder.string(), platform_errno_text(err));
}

}  // namespace

std::string ui_clean_setting_value(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == ';') c = ' ';
    return utf8_trim(out);
}

Json ui_save_settings(const Json& body) {
    if (!body.is_object() || !body.contains("cambios") || !body["cambios"].is_array()) {
        Json refused = Json::object();
        refused["ok"] = false;
        refused["error"] = "sin cambios";
        return refused;
    }
    const Json& changes = body["cambios"];
    Json errors = Json::array();
    bool live_written = false;
    bool restart_needed = false;
    bool touches_detector = false;
    bool touches_notices = false;
    bool shows_sample = false;
    const std::map<std::size_t, std::string> doubled = doubled_hotkeys(changes);
    std::size_t index = 0;
    for (const Json& change : changes) {
        const std::size_t this_index = index++;
        const std::string section = member_text(change, "s");
        const std::string key = member_text(change, "k");
        const std::string value = ui_clean_setting_value(member_text(change, "v"));
        if (section == "detector" && key == "activo") touches_detector = true;
        if (section == "avisos") {
            touches_notices = true;
            if (key == "posicion" || key == "activo") shows_sample = true;
        }
        const UiSettingKey* row = ui_settings_key_find(section, key);
        if (!row) {
            errors.push_back(fmt::format("opción desconocida {}.{}", section, key));
            continue;
        }
        if (auto it = doubled.find(this_index); it != doubled.end()) {
            errors.push_back(it->second);
            continue;
        }
        if (section == "general" && key == "carpeta_clips") {
            if (auto unusable = unusable_clips_folder(value)) {
                errors.push_back(*unusable);
                continue;
            }
        }
        const ConfigStatus written = config_write_key(section, key, value);
        if (!written.ok()) {
            errors.push_back(fmt::format("no se pudo guardar {}: {}", key, written.error));
            continue;
        }
        log_line(fmt::format("[CONFIGURACIÓN] [{}] {} = {}", section, key, value_for_log(section, key, value)));
        if (row->live) live_written = true;
        else restart_needed = true;
    }

    const Settings settings = config_load();
    auto hooks = ui_app_hooks();
    if (touches_detector && hooks->detector_set_enabled) hooks->detector_set_enabled(settings.detector.activo);
    if (touches_notices) {
        if (hooks->notice_settings) hooks->notice_settings(settings.avisos);
        if (settings.avisos.activo && shows_sample) avisos_push(1, kSampleNoticeTitle, kSampleNoticeText);
    }
    if (restart_needed) UiRestartPending.store(true, std::memory_order_relaxed);

    Json reply = Json::object();
    reply["ok"] = errors.empty();
    reply["errores"] = std::move(errors);
    reply["avisos"] = settings.warnings;
    reply["reiniciar"] = UiRestartPending.load(std::memory_order_relaxed);
    reply["en_vivo"] = live_written;
    return reply;
}

}  // namespace corvane
