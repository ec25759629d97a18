#include "detection/classify.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"
#include "detection/hud.h"
#include "platform/ocr.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string_view> kMenuWords = {"OPERATORS", "WEAPONS", "STORE", "BATTLE PASS",
                                                  "CAREER"};
const std::vector<std::string_view> kDeploymentWords = {"DEPLOYMENT WILL BEGIN", "DEPLOYMENT WILL",
                                                        "DEPLOYMENT BEGINS"};
const std::vector<std::string_view> kMatchStartWords = {"ENTERING THE WARZONE"};
const std::vector<std::string_view> kMedals = {
    "HEADSHOT",    "LONGSHOT",    "POINT BLANK", "BACKSTAB",   "REVENGE",
    "PAYBACK",     "BUZZKILL",    "FIRST BLOOD", "AVENGER",    "SAVIOR",
    "COMEBACK",    "DOUBLE KILL", "TRIPLE KILL", "FURY KILL",  "FRENZY KILL",
    "HIP FIRE",    "MID-AIR",     "CLOSE CALL",  "QUICKDRAW",  "ONE SHOT ONE KILL",
    "KILLJOY",     "COLLATERAL"};
const std::vector<std::string_view> kRanks = {"PRIVATE", "CORPORAL", "SERGEANT",  "LIEUTENANT",
                                              "CAPTAIN", "MAJOR",    "COLONEL",   "BRIGADIER",
                                              "GENERAL", "COMMANDER", "PRESTIGE"};
const std::vector<std::string_view> kWeaponClasses = {
    "ASSAULT RIFLE", "SUBMACHINE", "SMG",          "LMG",      "SNIPER", "MARKSMAN",
    "SHOTGUN",       "PISTOL",     "BATTLE RIFLE", "LAUNCHER", "MELEE"};
const std::vector<std::string_view> kAttackerWords = {"ATTACKERS", "ATTACKER"};
const std::vector<std::string_view> kOrdinalSuffixes = {"ST", "ND", "RD", "TH"};
constexpr std::array<std::string_view, 8> kCompass = {"N", "E", "S", "W", "NE", "SE", "SW", "NW"};

constexpr std::size_t kPlaceWindow = 8;
constexpr std::uint32_t kMaxKillNumber = 60;
constexpr std::uint32_t kMaxAttackers = 20;
constexpr auto kPrematchGate = 8s;
constexpr auto kDeathLockout = 25s;
constexpr auto kKillCardJoin = 1500ms;
constexpr auto kMedalMemory = 4s;
constexpr auto kKillfeedLineMemory = 20s;
constexpr auto kKnockerGap = 12s;
constexpr auto kKnockAfterDeath = 10s;
constexpr auto kCreditedMemory = 15s;

bool has_any(std::string_view text, const std::vector<std::string_view>& words) {
    for (std::string_view w : words)
        if (hud_find_keyword(text, w)) return true;
    return false;
}

bool is_compass_word(std::string_view word) {
    return std::find(kCompass.begin(), kCompass.end(), word) != kCompass.end();
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool letter_or_digit(char32_t cp) { return u_isalpha(static_cast<UChar32>(cp)) || u_isdigit(static_cast<UChar32>(cp)); }

// `text` without the characters other than letters and digits at both ends.
std::string trim_to_letters_digits(std::string_view text) {
    const std::u32string cps = utf8_code_points(text);
    std::size_t b = 0, e = cps.size();
    while (b < e && !letter_or_digit(cps[b])) ++b;
    while (e > b && !letter_or_digit(cps[e - 1])) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) utf8_append(out, cps[i]);
    return out;
}

std::string trim_rank(std::string_view text) {
    std::string t = utf8_trim(text);
    while (!t.empty() && t.back() == '|') {
        t.pop_back();
        t = utf8_trim(t);
    }
    return t;
}

bool at_least(std::optional<Instant> since, Instant now, std::chrono::nanoseconds age) {
    return !since || events_elapsed(*since, now) >= age;
}

void hand_over_place(EventEngineState& state, const std::string& place) {
    auto& window = state.place_readings;
    window.push_back(place);
    if (window.size() > kPlaceWindow) window.erase(window.begin());
    std::size_t best = 0;
    std::size_t best_sum = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < window.size(); ++i) {
        std::size_t sum = 0;
        for (const auto& other : window) sum += hud_edit_distance(window[i], other);
        if (sum < best_sum || (sum == best_sum && window[i].size() > window[best].size())) {
            best = i;
            best_sum = sum;
        }
    }
    state.place_text = window[best];
}

void hand_over_medals(EventEngineState& state, const std::vector<std::string>& medals,
                      Instant now) {
    for (const auto& m : medals) state.medal_sightings.push_back(MedalSighting{now, m});
    std::erase_if(state.medal_sightings, [&](const MedalSighting& s) {
        return events_elapsed(s.at, now) >= kMedalMemory;
    });
    events_prune_recent_kills(state, now);
}

void hand_over_death(EventEngineState& state, const ScreenReading& reading, Instant now) {
    if (!(reading.killcam || reading.death_card) || reading.final_killcam) return;
    if (!state.pending_death) {
        if (!at_least(state.last_death_at, now, kDeathLockout)) return;
        state.log("[KILLCAM] Empieza la killcam");
        if (reading.death_card) {
            events_open_death(state, *reading.death_card, now);
            return;
        }
        // Opened by the killcam alone: no card reading yet. Attacker counts
        // seen before belong to no death of this one.
        PendingDeathCard card;
        card.first = card.last = now;
        state.pending_death = std::move(card);
        state.attacker_counts.clear();
        return;
    }
    state.pending_death->last = now;
    if (reading.death_card) state.pending_death->readings.push_back(*reading.death_card);
}

void hand_over_kill(EventEngineState& state, const KillCardReading& card, Instant now) {
    auto& pending = state.pending_kill;
    bool joins = false;
    if (pending && events_elapsed(pending->last, now) < kKillCardJoin) {
        const bool number_ok = !card.kill_number || pending->kill_numbers.empty() ||
                               pending->kill_numbers.back() == *card.kill_number;
        const bool name_ok = std::any_of(pending->names.begin(), pending->names.end(),
                                         [&](const std::string& n) {
                                             return events_names_match(n, card.victim);
                                         });
        joins = number_ok && name_ok;
    }
    if (joins) {
        pending->names.push_back(card.victim);
        if (card.level) pending->levels.push_back(*card.level);
        if (card.kill_number) pending->kill_numbers.push_back(*card.kill_number);
        pending->last = now;
        return;
    }
    events_record_kill(state, now);
    PendingKillCard fresh;
    fresh.names.push_back(card.victim);
    if (card.level) fresh.levels.push_back(*card.level);
    if (card.kill_number) fresh.kill_numbers.push_back(*card.kill_number);
    fresh.first = fresh.last = now;
    fresh.from_killfeed = false;
    state.pending_kill = std::move(fresh);
}

std::size_t ascii_letters_digits(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        return ascii_digit(c) || ascii_upper(c) || (c >= 'a' && c <= 'z');
    }));
}

void hand_over_killfeed(EventEngineState& state, const std::vector<KillfeedPair>& pairs,
                        DetectorStats& stats, Instant now) {
    if (pairs.empty()) return;
    stats.killfeed += static_cast<std::uint32_t>(pairs.size());
    std::erase_if(state.killfeed_lines, [&](const KillfeedLine& l) {
        return events_elapsed(l.at, now) >= kKillfeedLineMemory;
    });
    for (const auto& [killer, victim] : pairs) {
        const bool known = std::any_of(
            state.killfeed_lines.begin(), state.killfeed_lines.end(), [&](const KillfeedLine& l) {
                return hud_fuzzy_eq(l.killer, killer) && hud_fuzzy_eq(l.victim, victim);
            });
        if (!known) state.killfeed_lines.push_back(KillfeedLine{killer, now, victim});
    }
    if (!classify_after_prematch(state, now) || !state.gamertag) return;
    const auto involving = hud_match_pairs(pairs, *state.gamertag);

    for (const auto& [other, player_killed] : involving) {
        if (player_killed) continue;
        if (ascii_letters_digits(other) > 2 && !state.pending_death && !state.pending_knock &&
            (!state.last_knocker || events_elapsed(state.last_knocker->at, now) >= kKnockerGap) &&
            at_least(state.last_death_at, now, kKnockAfterDeath)) {
            std::string name = hud_clean_name(other).name;
            state.log(fmt::format("\n[DERRIBO] Te tumbó {} (killfeed)", name));
            state.pending_knock = PendingKnock{std::move(name), now};
        }
    }

    std::erase_if(state.credited_kills, [&](const RecentKill& r) {
        return events_elapsed(r.at, now) >= kCreditedMemory;
    });
    for (const auto& [other, player_killed] : involving) {
        if (!player_killed) continue;
        const auto same = [&](const RecentKill& r) { return hud_fuzzy_eq(r.enemy, other); };
        if (std::any_of(state.credited_kills.begin(), state.credited_kills.end(), same)) continue;
        state.credited_kills.push_back(RecentKill{now, other});
        const bool recent =
            std::any_of(state.recent_kills.begin(), state.recent_kills.end(), same);
        const bool on_card =
            state.pending_kill &&
            std::any_of(state.pending_kill->names.begin(), state.pending_kill->names.end(),
                        [&](const std::string& n) { return hud_fuzzy_eq(n, other); });
        if (!recent && !on_card) state.killfeed_kills.push_back(KillfeedKill{now, other});
    }
}

// The line from the word where `label` begins: the value after a label is
// counted from the start of the text, so words read before the label (a
// piece of the background, a letter of the line above) would otherwise
// become the start of the name. The label itself may be read in pieces
// ("E LIMINATED"): the fuzzy match still finds it without its first letter,
// but the count would then take the name's first letter for the label's
// last, so a word goes only when the line opens with the label no worse
// without it.
std::string from_label(std::string_view text, std::string_view label) {
    const std::string want = hud_letters_upper(label);
    const auto opening = [&](std::string_view t) {
        const std::string letters = hud_letters_upper(t);
        return hud_edit_distance(std::string_view(letters).substr(0, want.size()), want);
    };
    const std::vector<std::string_view> words = utf8_split_white_space(text);
    std::string rest(text);
    std::size_t rest_opening = opening(rest);
    for (std::size_t k = 1; k < words.size(); ++k) {
        std::string tail;
        for (std::size_t i = k; i < words.size(); ++i) {
            if (i > k) tail += ' ';
            tail += words[i];
        }
        if (!hud_find_keyword(tail, label)) break;
        const std::size_t tail_opening = opening(tail);
        if (tail_opening > rest_opening) break;
        rest = std::move(tail);
        rest_opening = tail_opening;
    }
    return rest;
}

std::string mode_map_suffix(const std::optional<std::string>& map) {
    return map ? fmt::format(" — {}", *map) : std::string();
}

}  // namespace

OcrLine classify_card_line(const OcrLine& line, std::string_view label) {
    for (std::size_t i = 1; i < line.words.size(); ++i) {
        const OcrWord& a = line.words[i - 1];
        const OcrWord& b = line.words[i];
        if (b.left - (a.left + a.width) <= 2.0f * std::max(a.height, b.height)) continue;
        OcrLine cut;
        cut.words.assign(line.words.begin(), line.words.begin() + static_cast<std::ptrdiff_t>(i));
        for (const OcrWord& w : cut.words) {
            if (!cut.text.empty()) cut.text += ' ';
            cut.text += w.text;
        }
        if (!hud_name_after_label(from_label(cut.text, label), label)) continue;
        cut.x = (cut.words.front().left + a.left + a.width) * 0.5f;
        cut.y = line.y;
        return cut;
    }
    return line;
}

std::optional<std::string> classify_past_label(const OcrLine& line, std::string_view label) {
    return hud_name_after_label(from_label(line.text, label), label);
}

bool classify_any_line_has(const std::vector<OcrLine>& lines,
                           const std::vector<std::string_view>& words) {
    for (const auto& line : lines)
        if (has_any(line.text, words)) return true;
    return false;
}

int classify_menu_words_seen(const std::vector<OcrLine>& top_centre) {
    int found = 0;
    for (std::string_view w : kMenuWords) {
        const bool seen = std::any_of(top_centre.begin(), top_centre.end(),
                                      [&](const OcrLine& l) { return hud_find_keyword(l.text, w); });
        if (seen) ++found;
    }
    return found;
}

bool classify_is_menu(const std::vector<OcrLine>& top_centre) {
    return classify_menu_words_seen(top_centre) >= 2;
}

bool classify_mentions_deployment(const std::vector<OcrLine>& lines) {
    return classify_any_line_has(lines, kDeploymentWords);
}

bool detect_lines_mention_deployment(OcrLinesResult result) {
    if (!result.ok) return false;
    return classify_mentions_deployment(result.lines);
}

bool classify_mentions_match_start(const std::vector<OcrLine>& lines) {
    return classify_any_line_has(lines, kMatchStartWords);
}

void classify_top_centre(const std::vector<OcrLine>& top_centre, ScreenReading& reading) {
    for (const auto& line : top_centre) {
        if (hud_find_keyword(line.text, "KILLCAM")) {
            reading.killcam = true;
            if (hud_find_keyword(line.text, "FINAL")) reading.final_killcam = true;
            continue;
        }
        if (hud_find_keyword(line.text, "FINAL KILL")) reading.final_killcam = true;
        for (std::string_view medal : kMedals) {
            if (!hud_find_keyword(line.text, medal)) continue;
            if (std::find(reading.medals.begin(), reading.medals.end(), medal) ==
                reading.medals.end())
                reading.medals.emplace_back(medal);
        }
    }
}

std::optional<std::string> classify_place(const std::vector<OcrLine>& top_centre,
                                          std::uint32_t frame_height) {
    const float h = static_cast<float>(frame_height);
    std::optional<float> t;
    for (const auto& line : top_centre) {
        for (std::string_view word : utf8_split_white_space(line.text)) {
            if (is_compass_word(word)) {  // compass words are upper-case letters only
                t = t ? std::max(*t, line.y) : line.y;
                break;
            }
        }
    }
    const float low = t ? *t + 1.0f : 0.03f * h;
    const float high = t ? *t + 0.05f * h : 0.16f * h;
    for (const auto& line : top_centre) {
        if (!(line.y > low && line.y <= high)) continue;
        const std::string text = trim_to_letters_digits(line.text);
        const std::u32string cps = utf8_code_points(text);
        std::size_t ascii_letters = 0, letters = 0;
        bool lower = false;
        for (char32_t cp : cps) {
            if ((cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z')) ++ascii_letters;
            if (u_isalpha(static_cast<UChar32>(cp))) ++letters;
            if (u_islower(static_cast<UChar32>(cp))) lower = true;
        }
        if (ascii_letters <= 3 || lower || 8 * cps.size() > 10 * letters) continue;
        if (is_compass_word(hud_letters_upper(text))) continue;
        if (has_any(text, kMedals) || hud_find_keyword(text, "KILLCAM")) continue;
        return text;
    }
    return std::nullopt;
}

bool classify_killcam_in_bottom(const std::vector<OcrLine>& bottom_band) {
    return classify_any_line_has(bottom_band, {"REPORT PLAYER", "KILLED BY"});
}

bool classify_killcam_in_strip(const std::vector<OcrLine>& top_strip) {
    return std::any_of(top_strip.begin(), top_strip.end(), [](const OcrLine& l) {
        return hud_find_keyword(l.text, "KILLCAM") && !hud_find_keyword(l.text, "FINAL");
    });
}

std::optional<std::uint32_t> classify_kill_number(std::string_view text) {
    const auto first = std::find_if(text.begin(), text.end(), ascii_digit);
    if (first == text.end()) return std::nullopt;
    const auto end = std::find_if_not(first, text.end(), ascii_digit);
    const auto n = parse_decimal(std::string_view(&*first, static_cast<std::size_t>(end - first)),
                                 kMaxKillNumber);
    if (!n || *n < 1) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

BottomCards classify_bottom_cards(const std::vector<OcrLine>& bottom_band,
                                  std::uint32_t frame_height) {
    BottomCards cards;
    const auto killed_by = std::find_if(bottom_band.begin(), bottom_band.end(), [](const OcrLine& l) {
        return hud_find_keyword(l.text, "KILLED BY");
    });
    if (killed_by != bottom_band.end()) {
        const std::string text = classify_card_line(*killed_by, "KILLED BY").text;
        auto killer = hud_name_after_label(from_label(text, "KILLED BY"), "KILLED BY");
        if (!killer) return cards;
        DeathCardReading d;
        d.killer = std::move(*killer);
        std::optional<std::size_t> first_plus;
        for (std::size_t i = 0; i < bottom_band.size(); ++i) {
            if (bottom_band.begin() + static_cast<std::ptrdiff_t>(i) == killed_by) continue;
            const std::string& text = bottom_band[i].text;
            const std::string upper = utf8_upper(text);
            const bool plus = upper.find(" + ") != std::string::npos;
            if (plus && !first_plus) first_plus = i;
            if (!d.rank && has_any(upper, kRanks)) {
                d.rank = trim_rank(text);
            } else if (!d.level && hud_plus_tokens(text)) {
                d.level = hud_plus_tokens(text);
            } else if (plus) {
                if (!d.attachments) d.attachments = utf8_trim(text);
            } else if (!d.weapon && has_any(upper, kWeaponClasses)) {
                d.weapon = utf8_trim(text);
            }
        }
        if (!d.weapon && first_plus && *first_plus > 0) {
            const std::string& above = bottom_band[*first_plus - 1].text;
            const auto digit = std::find_if(above.begin(), above.end(), ascii_digit);
            if (digit != above.end() && std::find_if(digit, above.end(), ascii_upper) != above.end())
                d.weapon = utf8_trim(above);
        }
        cards.death_card = std::move(d);
        return cards;
    }

    const auto eliminated = std::find_if(bottom_band.begin(), bottom_band.end(), [](const OcrLine& l) {
        return hud_find_keyword(l.text, "ELIMINATED");
    });
    if (eliminated == bottom_band.end()) return cards;
    auto victim = hud_name_after_label(
        from_label(classify_card_line(*eliminated, "ELIMINATED").text, "ELIMINATED"),
        "ELIMINATED");
    if (!victim) return cards;
    KillCardReading k;
    k.victim = std::move(*victim);
    auto number_line = bottom_band.end();
    for (auto it = bottom_band.begin(); it != bottom_band.end(); ++it) {
        if (it == eliminated || !hud_find_keyword(it->text, "KILL")) continue;
        const auto n = classify_kill_number(it->text);
        if (!n || !has_any(it->text, kOrdinalSuffixes)) continue;
        k.kill_number = n;
        number_line = it;
        break;
    }
    // The level sits a fixed distance under the card at 1080p; the distance
    // grows with the screen.
    const float reach = 170.0f * static_cast<float>(frame_height) / 1080.0f;
    std::optional<float> best_distance;
    for (auto it = bottom_band.begin(); it != bottom_band.end(); ++it) {
        if (it == eliminated || it == number_line) continue;
        const float dy = it->y - eliminated->y;
        if (dy < 0.0f || dy > reach) continue;
        const auto level = hud_plus_tokens(it->text);
        if (!level) continue;
        if (!best_distance || dy < *best_distance) {
            best_distance = dy;
            k.level = level;
        }
    }
    cards.kill_card = std::move(k);
    return cards;
}

namespace {

bool separator(char32_t cp) { return cp == '_' || cp == '.' || cp == '-'; }

// Whether `marked` is a marked Latin-1 letter whose bare letter is `plain`
// or `plain`'s own bare letter: the same letter, read with a (other) mark.
bool same_letter_marked(char32_t plain, char32_t marked) {
    const char32_t b = ocr_bare_letter(marked);
    return b != 0 && (ocr_bare_letter(plain) == b || plain == b);
}

}  // namespace

bool classify_name_adds_marks(std::string_view first, std::string_view second) {
    const std::u32string a = utf8_code_points(first), b = utf8_code_points(second);
    if (a.empty() || b.empty() || a == b) return false;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j] || same_letter_marked(a[i], b[j])) {
            ++i;
            ++j;
        } else if (separator(b[j]) && i > 0) {
            ++j;  // a separator between two of the first reading's characters
        } else {
            return false;
        }
    }
    return i == a.size() && j == b.size();
}

std::optional<std::string> classify_name_marks_moved(std::string_view first,
                                                     std::string_view second) {
    const std::u32string a = utf8_code_points(first), b = utf8_code_points(second);
    // Junk read after the name on its row (the scene beside the card) may
    // follow it in `second`.
    if (a.size() < 5 || b.size() < a.size()) return std::nullopt;
    std::string out;
    std::size_t marks = 0, others = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool marked = a[i] != b[i] && same_letter_marked(a[i], b[i]);
        if (marked) {
            ++marks;
        } else if (a[i] != b[i]) {
            ++others;
        }
        utf8_append(out, marked ? b[i] : a[i]);
    }
    if (marks == 0 || others > 1) return std::nullopt;
    return out;
}

ScreenReading classify_screen(const std::vector<OcrLine>& top_centre,
                              const std::vector<OcrLine>& bottom_band, std::uint32_t frame_height,
                              bool death_open) {
    ScreenReading r;
    r.menu = classify_is_menu(top_centre);
    r.deployment =
        classify_mentions_deployment(top_centre) || classify_mentions_deployment(bottom_band);
    r.match_start =
        classify_mentions_match_start(top_centre) || classify_mentions_match_start(bottom_band);
    classify_top_centre(top_centre, r);
    r.place = classify_place(top_centre, frame_height);
    if (death_open && !r.killcam && classify_killcam_in_bottom(bottom_band)) r.killcam = true;
    BottomCards cards = classify_bottom_cards(bottom_band, frame_height);
    r.death_card = std::move(cards.death_card);
    r.kill_card = std::move(cards.kill_card);
    return r;
}

bool classify_wants_centre_band(const ScreenReading& reading, std::uint32_t pass_counter,
                                bool death_open) {
    return !reading.deployment && pass_counter % 4 == 0 && !death_open;
}

bool classify_wants_top_strip(const ScreenReading& reading, bool death_open) {
    return death_open && !reading.killcam;
}

std::optional<std::uint32_t> classify_digits_u32(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (ascii_digit(c)) digits.push_back(c);
    if (digits.empty()) return std::nullopt;
    const auto n = parse_decimal(digits, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> classify_attackers(const std::vector<OcrLine>& right_column) {
    for (const auto& line : right_column) {
        if (!has_any(line.text, kAttackerWords)) continue;
        const auto n = classify_digits_u32(line.text);
        if (n && *n >= 1 && *n <= kMaxAttackers) return n;
    }
    return std::nullopt;
}

namespace {

// Whether the colour table puts a pixel among the text colours.
bool text_colour(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    if (g < 110 && r >= 171) return b < 110;
    if (g >= 171 && r >= 201) return b < 120 || std::min({b, g, r}) >= 201;
    return false;
}

bool yellow_text_colour(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    return g >= 171 && r >= 201 && b < 120;
}

constexpr std::uint8_t kWhiteFloor = 201;

// How much brighter than the white around it (darkest channel) a white pixel
// of a bright scene must be to be text: the snow's grain stays below it.
constexpr double kBrightSceneLift = 8.0;

// How far the darkest pixel of a 3 x 3 of flat white must stand above the
// white around it, and how many of its 8 neighbours that are text a text
// pixel needs to stay when flat white is taken.
constexpr double kFlatWhiteLift = 2.0;
constexpr unsigned kFlatWhiteNeighbours = 2;
// Pixels of the band for each small piece of flat white on grainy snow.
constexpr std::size_t kFlatGrainArea = 1000;

// A summed-area table of `value(i)` over a width × height picture, one row and
// one column of zeros in front.
template <typename Value>
void summed_area(std::vector<std::uint32_t>& sat, std::size_t w, std::size_t h, Value value) {
    const std::size_t sw = w + 1;
    sat.assign(sw * (h + 1), 0);
    for (std::size_t y = 0; y < h; ++y) {
        std::uint32_t row = 0;
        for (std::size_t x = 0; x < w; ++x) {
            row += value(y * w + x);
            sat[(y + 1) * sw + x + 1] = sat[y * sw + x + 1] + row;
        }
    }
}

std::uint32_t box_sum(const std::vector<std::uint32_t>& sat, std::size_t sw, std::size_t x0,
                      std::size_t y0, std::size_t x1, std::size_t y1) {
    return sat[(y1 + 1) * sw + x1 + 1] - sat[y0 * sw + x1 + 1] - sat[(y1 + 1) * sw + x0] +
           sat[y0 * sw + x0];
}

}  // namespace

void classify_binarise(std::uint8_t* pixels, std::size_t byte_count) {
    for (std::size_t i = 0; i + 4 <= byte_count; i += 4) {
        const std::uint8_t v = text_colour(pixels[i], pixels[i + 1], pixels[i + 2]) ? 0 : 255;
        pixels[i] = pixels[i + 1] = pixels[i + 2] = v;
        pixels[i + 3] = 255;
    }
}

std::size_t classify_yellow_text_pixels(const std::uint8_t* pixels, std::size_t byte_count) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 4 <= byte_count; i += 4)
        n += yellow_text_colour(pixels[i], pixels[i + 1], pixels[i + 2]);
    return n;
}

std::size_t classify_text_colour_pixels(const std::uint8_t* binarised, std::size_t byte_count) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 4 <= byte_count; i += 4) n += binarised[i] == 0;
    return n;
}

namespace {

// The box and pixel count of a connected piece of a picture.
struct PieceBox {
    std::size_t x0, y0, x1, y1, area;
};

// Grows the piece that holds `start` (already taken) over the pixels
// `join(j)` takes in, marking them taken; through edges only, or through
// corners too. Each of its pixels is handed to `each`.
template <class Join, class Each>
PieceBox grow_piece(std::size_t start, std::size_t w, std::size_t h, bool corners,
                    std::vector<std::size_t>& stack, Join join, Each each) {
    PieceBox p{start % w, start / w, start % w, start / w, 0};
    stack.assign(1, start);
    while (!stack.empty()) {
        const std::size_t i = stack.back();
        stack.pop_back();
        each(i);
        const std::size_t x = i % w, y = i / w;
        p.x0 = std::min(p.x0, x);
        p.x1 = std::max(p.x1, x);
        p.y0 = std::min(p.y0, y);
        p.y1 = std::max(p.y1, y);
        ++p.area;
        for (std::size_t v = y > 0 ? y - 1 : 0; v <= std::min(h - 1, y + 1); ++v)
            for (std::size_t u = x > 0 ? x - 1 : 0; u <= std::min(w - 1, x + 1); ++u) {
                const bool corner = u != x && v != y;
                if ((u == x && v == y) || (corner && !corners)) continue;
                const std::size_t j = v * w + u;
                if (join(j)) stack.push_back(j);
            }
    }
    return p;
}

// The brightest grain of the snow is flat here and there too, in clusters of
// a few pixels the recogniser strings into letters of their own and reads
// into a name beside it ("RAWAL EA" for "RIRIWALBA"). A letter's stroke is
// far larger. A mark of a name as small as such a cluster stays where it
// stands over a letter (an accent) or low between two (a dot, an
// underscore). `text` holds width × height flags, 1 for text.
void drop_flat_specks(std::vector<std::uint8_t>& text, std::size_t w, std::size_t h) {
    // Sizes follow the band, some 0.3 of the frame's height.
    const double scale = static_cast<double>(h) / 432.0;
    const auto min_area = static_cast<std::size_t>(std::max(4.0, 24.0 * scale * scale));
    struct Piece {
        std::size_t x0, y0, x1, y1, area, first;
    };
    std::vector<Piece> letters, specks;
    std::vector<std::size_t> members, stack;
    std::vector<std::uint8_t> seen(w * h, 0);
    for (std::size_t start = 0; start < w * h; ++start) {
        if (!text[start] || seen[start]) continue;
        seen[start] = 1;
        const std::size_t first = members.size();
        const PieceBox b = grow_piece(
            start, w, h, true, stack,
            [&](std::size_t j) {
                if (!text[j] || seen[j]) return false;
                seen[j] = 1;
                return true;
            },
            [&](std::size_t i) { members.push_back(i); });
        const Piece p{b.x0, b.y0, b.x1, b.y1, b.area, first};
        if (p.area >= min_area) {
            letters.push_back(p);
            members.resize(p.first);
        } else {
            specks.push_back(p);
        }
    }
    // Over smoother snow the few small pieces are as likely bits of letters
    // (the apex of an A, read as an L without it; the notch that makes an O
    // a Q) as grain: only a band the grain strews with them is cleaned.
    if (specks.size() * kFlatGrainArea <= w * h) return;
    const auto over = [](const Piece& letter, const Piece& mark) {
        const std::size_t tall = letter.y1 - letter.y0 + 1;
        const std::size_t middle = (mark.x0 + mark.x1) / 2;
        return mark.y1 < letter.y0 && 3 * (letter.y0 - mark.y1) <= tall && middle >= letter.x0 &&
               middle <= letter.x1;
    };
    const auto beside = [](const Piece& letter, const Piece& mark, bool left) {
        const std::size_t tall = letter.y1 - letter.y0 + 1;
        const std::size_t middle = (mark.y0 + mark.y1) / 2;
        if (2 * (mark.y1 - mark.y0 + 1) > tall) return false;
        if (middle + tall / 2 < letter.y1 || middle > letter.y1 + tall / 4) return false;
        if (left ? letter.x1 >= mark.x0 : letter.x0 <= mark.x1) return false;
        const std::size_t gap = left ? mark.x0 - letter.x1 : letter.x0 - mark.x1;
        return gap <= tall / 2;
    };
    for (const Piece& mark : specks) {
        bool left = false, right = false, above = false;
        for (const Piece& letter : letters) {
            left = left || beside(letter, mark, true);
            right = right || beside(letter, mark, false);
            above = above || over(letter, mark);
            if ((left && right) || above) break;
        }
        if ((left && right) || above) continue;
        for (std::size_t k = mark.first; k < mark.first + mark.area; ++k) text[members[k]] = 0;
    }
}

}  // namespace

void classify_binarise_bright_scene(std::uint8_t* pixels, std::size_t byte_count,
                                    std::uint32_t width, std::uint32_t height,
                                    BrightSceneText which) {
    const std::size_t w = width, h = height;
    if (w == 0 || h == 0 || byte_count < w * h * 4) return;
    // The darkest channel: the HUD's white is white in all three, a snowfield
    // or a sky is a shade lower in one of them.
    std::vector<std::uint8_t> low(w * h);
    std::vector<std::uint8_t> candidate(w * h);
    for (std::size_t i = 0; i < w * h; ++i) {
        const std::uint8_t* p = pixels + i * 4;
        low[i] = std::min({p[0], p[1], p[2]});
        candidate[i] = text_colour(p[0], p[1], p[2]);
    }
    std::vector<std::uint32_t> all;
    summed_area(all, w, h, [&](std::size_t i) { return std::uint32_t{low[i]}; });
    // The darkest of each pixel's 3 x 3: flat white keeps it near its own
    // value, grain pulls it down.
    std::vector<std::uint8_t> floor3;
    const bool flat = which == BrightSceneText::kBrighterOrFlat;
    if (flat) {
        std::vector<std::uint8_t> across(w * h);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t i = y * w + x;
                std::uint8_t m = low[i];
                if (x > 0) m = std::min(m, low[i - 1]);
                if (x + 1 < w) m = std::min(m, low[i + 1]);
                across[i] = m;
            }
        floor3.resize(w * h);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t i = y * w + x;
                std::uint8_t m = across[i];
                if (y > 0) m = std::min(m, across[i - w]);
                if (y + 1 < h) m = std::min(m, across[i + w]);
                floor3[i] = m;
            }
    }
    const std::size_t sw = w + 1;
    const std::size_t r = ocr_prefilter_radius(height);
    // White text: a white pixel whose 3 x 3 neighbourhood (so that the grain
    // of the snow does not pass for strokes) stands brighter than the white
    // around it, measured on the scene's white only (next to a dark rock the
    // snow would otherwise stand out as much as the text). `scene` tells
    // which white pixels are the scene's; a window with none of them has the
    // white on something darker, where the colour table's word stands.
    std::vector<std::uint8_t> text(w * h);
    const auto pass = [&](const std::vector<std::uint8_t>& scene) {
        std::vector<std::uint32_t> whites, white_sum;
        summed_area(whites, w, h, [&](std::size_t i) { return std::uint32_t{scene[i]}; });
        summed_area(white_sum, w, h,
                    [&](std::size_t i) { return scene[i] ? std::uint32_t{low[i]} : 0u; });
        for (std::size_t y = 0; y < h; ++y) {
            const std::size_t y0 = y > r ? y - r : 0, y1 = std::min(h - 1, y + r);
            const std::size_t n0 = y > 0 ? y - 1 : 0, n1 = std::min(h - 1, y + 1);
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t i = y * w + x;
                text[i] = candidate[i];
                if (!candidate[i] || low[i] < kWhiteFloor) continue;
                const std::size_t x0 = x > r ? x - r : 0, x1 = std::min(w - 1, x + r);
                const std::size_t m0 = x > 0 ? x - 1 : 0, m1 = std::min(w - 1, x + 1);
                const std::uint32_t count = box_sum(whites, sw, x0, y0, x1, y1);
                if (count == 0) continue;
                const double near = static_cast<double>(box_sum(all, sw, m0, n0, m1, n1)) /
                                    static_cast<double>((m1 - m0 + 1) * (n1 - n0 + 1));
                const double around =
                    static_cast<double>(box_sum(white_sum, sw, x0, y0, x1, y1)) / count;
                text[i] = near - around > kBrightSceneLift ||
                          (flat && floor3[i] - around > kFlatWhiteLift);
            }
        }
    };
    // First with every white pixel as the scene's; then without the text that
    // found, whose own white raised the mean around the inside of its strokes
    // and wherever it covered most of the white in reach; last without the
    // band's brightest tenth of white either, where text the first rounds
    // missed lies (over something darker, little but its own white is in
    // reach).
    std::vector<std::uint8_t> scene(w * h);
    std::array<std::size_t, 256> histogram{};
    std::size_t whites = 0;
    for (std::size_t i = 0; i < w * h; ++i) {
        scene[i] = low[i] >= kWhiteFloor;
        histogram[low[i]] += scene[i];
        whites += scene[i];
    }
    pass(scene);
    for (std::size_t i = 0; i < w * h; ++i) scene[i] = scene[i] && !text[i];
    pass(scene);
    std::size_t below = 0;
    unsigned brightest = 255;
    for (unsigned v = kWhiteFloor; v < 256; ++v) {
        below += histogram[v];
        if (10 * below >= 9 * whites) {
            brightest = v;
            break;
        }
    }
    for (std::size_t i = 0; i < w * h; ++i) scene[i] = scene[i] && !text[i] && low[i] <= brightest;
    pass(scene);
    if (flat) {
        // Flat snow passes for text here and there, a pixel or two at a time;
        // a stroke has neighbours of its own. (The flat fill's darkest 3 x 3
        // leaves out its own edge, so its strokes come out a pixel thinner
        // on each side; growing them back into white as bright took in the
        // snow's brightest grain beside them and read worse.)
        std::vector<std::uint8_t> kept(text);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                if (!text[y * w + x]) continue;
                unsigned n = 0;
                for (std::size_t v = y > 0 ? y - 1 : 0; v <= std::min(h - 1, y + 1); ++v)
                    for (std::size_t u = x > 0 ? x - 1 : 0; u <= std::min(w - 1, x + 1); ++u)
                        n += text[v * w + u];
                kept[y * w + x] = n - 1 >= kFlatWhiteNeighbours;
            }
        text.swap(kept);
        drop_flat_specks(text, w, h);
    }
    for (std::size_t i = 0; i < w * h; ++i) {
        std::uint8_t* p = pixels + i * 4;
        p[0] = p[1] = p[2] = text[i] ? 0 : 255;
        p[3] = 255;
    }
}

std::size_t classify_fill_outlined_text(std::uint8_t* binarised, std::size_t byte_count,
                                        std::uint32_t width, std::uint32_t height) {
    const std::size_t w = width, h = height;
    if (w == 0 || h == 0 || byte_count < w * h * 4) return 0;
    struct Piece {
        std::size_t x0, y0, x1, y1, area;
        bool at_edge;
    };
    // 4-connected pieces of black: an outline only one pixel wide along a
    // diagonal still parts a letter's fill from the scene.
    constexpr std::uint32_t kNone = 0xffffffffu;
    std::vector<std::uint32_t> piece_of(w * h, kNone);
    std::vector<Piece> pieces;
    std::vector<std::size_t> stack;
    for (std::size_t start = 0; start < w * h; ++start) {
        if (binarised[start * 4] != 0 || piece_of[start] != kNone) continue;
        const auto id = static_cast<std::uint32_t>(pieces.size());
        piece_of[start] = id;
        bool at_edge = false;
        const PieceBox b = grow_piece(
            start, w, h, false, stack,
            [&](std::size_t j) {
                if (binarised[j * 4] != 0 || piece_of[j] != kNone) return false;
                piece_of[j] = id;
                return true;
            },
            [&](std::size_t i) {
                const std::size_t x = i % w, y = i / w;
                at_edge = at_edge || x == 0 || y == 0 || x + 1 == w || y + 1 == h;
            });
        pieces.push_back(Piece{b.x0, b.y0, b.x1, b.y1, b.area, at_edge});
    }
    // A letter's fill: closed in, shorter than a third of the band, more than
    // a speck. Hundreds of them are the grain of a busy scene, not a line of
    // text, and nothing is kept.
    constexpr std::size_t kSpeck = 3;
    constexpr std::size_t kMostPieces = 400;
    std::vector<std::uint8_t> fill(pieces.size(), 0);
    std::size_t fills = 0;
    for (std::size_t id = 0; id < pieces.size(); ++id) {
        const Piece& p = pieces[id];
        fill[id] = !p.at_edge && 3 * (p.y1 - p.y0 + 1) <= h && p.area > kSpeck;
        fills += fill[id];
    }
    // The snow closed in by letters (an O's counter, or the gap between two
    // letters whose outlines meet above and below it) has a fill on either
    // side of its middle row, and both reach higher and lower than it does.
    // A letter's own fill has the scene beside it or a letter no taller.
    const auto beside = [&](std::size_t x, std::size_t y, bool right) -> std::uint32_t {
        for (;;) {
            if (right ? x + 1 >= w : x == 0) return kNone;
            x = right ? x + 1 : x - 1;
            if (piece_of[y * w + x] != kNone) return piece_of[y * w + x];
        }
    };
    std::vector<std::uint8_t> keep(pieces.size(), 0);
    if (fills <= kMostPieces) {
        for (std::uint32_t id = 0; id < pieces.size(); ++id) {
            if (!fill[id]) continue;
            const Piece& p = pieces[id];
            const std::size_t y = (p.y0 + p.y1) / 2;
            std::size_t left = p.x1, right = p.x0;
            for (std::size_t x = p.x0; x <= p.x1; ++x)
                if (piece_of[y * w + x] == id) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            const auto taller = [&](std::uint32_t other) {
                return other != kNone && fill[other] && pieces[other].y0 < p.y0 &&
                       p.y1 < pieces[other].y1;
            };
            keep[id] = !(taller(beside(left, y, false)) && taller(beside(right, y, true)));
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < w * h; ++i) {
        const bool black = piece_of[i] != kNone && keep[piece_of[i]];
        kept += black;
        std::uint8_t* px = binarised + i * 4;
        px[0] = px[1] = px[2] = black ? 0 : 255;
        px[3] = 255;
    }
    return kept;
}

bool classify_after_prematch(const EventEngineState& state, Instant now) {
    return at_least(state.last_prematch_at, now, kPrematchGate);
}

bool classify_hand_over(EventEngineState& state, const ScreenReading& reading, Instant now) {
    state.last_look = now;
    const bool death_open_before = state.pending_death.has_value();
    if (reading.place) hand_over_place(state, *reading.place);
    hand_over_medals(state, reading.medals, now);
    const bool open = classify_after_prematch(state, now);
    if (open) hand_over_death(state, reading, now);
    if (open && reading.kill_card) hand_over_kill(state, *reading.kill_card, now);
    return death_open_before || reading.death_card.has_value();
}

void classify_hand_over_attackers(EventEngineState& state,
                                  const std::vector<OcrLine>& right_column) {
    if (const auto n = classify_attackers(right_column)) state.attacker_counts.push_back(*n);
}

void classify_hand_over_context(EventEngineState& state, const ScreenReading& reading,
                                GameContextValue context, DetectorStats& stats, Instant now) {
    stats.ms_lento = context.slow_ms;
    if (context.menu_selection) {
        const auto& sel = *context.menu_selection;
        if (state.mode_text != sel.mode || state.map_text != sel.map)
            state.log(fmt::format("\n[MENÚ] Modo seleccionado: {}{}", sel.mode,
                                  mode_map_suffix(sel.map)));
        state.mode_text = sel.mode;
        state.map_text = sel.map;
    }
    if (reading.deployment) {
        stats.previa += 1;
        state.last_prematch_at = now;
        state.pending_kill.reset();
        state.pending_knock.reset();
        state.pending_death.reset();
        state.killfeed_kills.clear();
        state.scene.reset();
        LobbyFlag = true;
        if (!state.in_lobby) {
            state.in_lobby = true;
            state.log(
                "[PARTIDA] Lobby previo (calentamiento): no se guardan clips ni se cuentan bajas "
                "hasta que empiece la partida.");
        }
    }
    if (reading.match_start) events_match_started(state);
    if (context.objectives) {
        std::string mode = context.objectives->mode;
        std::optional<std::string> map = context.objectives->above;
        if (!map && state.mode_text == mode) map = state.map_text;
        if (state.mode_text != mode || state.map_text != map)
            state.log(fmt::format("[MODO] Pantalla de objetivos: {}{}", mode, mode_map_suffix(map)));
        state.mode_text = std::move(mode);
        state.map_text = std::move(map);
    }
    hand_over_killfeed(state, context.killfeed_pairs, stats, now);
}

}  // namespace corvane
