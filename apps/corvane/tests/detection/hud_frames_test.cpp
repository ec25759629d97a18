// Drawn HUD frames read by the real recogniser, the classifier and the event
// engine on a simulated clock: the frames come from scripts/hud_frames.py
// (busy backgrounds, the HUD's texts at 1080p and 1440p) and pass through
// the very calls the detector thread makes every 250 ms, with the slow pass
// where the killfeed or the menu matter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/command.h"
#include "../support/temp_dir.h"
#include "detection/hud.h"
#include "hud_pipeline.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The time here is simulated; only a machine too loaded to recognise a region
// within the engine's usual limit could make a reading fail, so the limit is
// lifted out of the way.
std::unique_ptr<OcrEngine> patient_ocr() {
    return ocr_engine_create(OcrEngineOptions{60'000});
}

OcrEngine* fast_ocr() {
    static std::unique_ptr<OcrEngine> e = patient_ocr();
    return e.get();
}

bool fuzzy(const json& v, const char* name) {
    return v.is_string() && hud_fuzzy_eq(v.get<std::string>(), name);
}

class HudFrames : public ::testing::TestWithParam<std::uint32_t> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fast_ocr()) << "no Tesseract data";
        height = GetParam();
        new_run();
        ASSERT_TRUE(run->slow_ready);
    }
    // A reading road with nothing read yet.
    void new_run() {
        run = std::make_unique<test::HudPipeline>(height * 16 / 9, height, *fast_ocr(),
                                                  patient_ocr(), dir.path() / "estadisticas.jsonl");
    }
    void TearDown() override { LobbyFlag = false; }

    // Draws one named frame with the repository's renderer.
    test::PngFrame frame(const std::string& scene) {
        const int rc = test::run_command(
            {"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/scripts/hud_frames.py",
             "scene", scene, "--height", std::to_string(height), "--out", dir.path().string()});
        EXPECT_EQ(rc, 0) << "hud_frames.py " << scene;
        test::PngFrame f =
            test::load_png(dir.path() / (scene + "_" + std::to_string(height) + ".png"));
        EXPECT_EQ(f.height, height) << scene;
        return f;
    }

    void show(const test::PngFrame& f) { ASSERT_TRUE(run->show(f)); }
    void passes(int n, bool with_slow = false) {
        const DetectorReadResult r = run->passes(n, with_slow);
        ASSERT_TRUE(r.ok) << r.error.text;
    }
    std::string logs() const { return run->all_logs(); }
    // `scene` for `on` passes, then a frame without a HUD for `off` passes.
    void show_then_clear(const std::string& scene, int on, int off) {
        show(frame(scene));
        passes(on);
        show(frame("vacio"));
        passes(off);
    }
    // The history line of the one kill a card shown for two seconds gives;
    // null, with the failure reported, when it gives anything else.
    json one_kill(const std::string& scene) {
        show_then_clear(scene, 8, 12);
        EXPECT_EQ(run->logged("[BAJA]").size(), 1u) << logs();
        const auto lines = run->history();
        EXPECT_EQ(lines.size(), 1u) << logs();
        return lines.size() == 1 ? lines[0] : json();
    }
    // The history line of the one kill a killfeed row of the player's, shown
    // for two seconds on a fresh road, gives; null, with the failure
    // reported, when it gives anything else.
    json one_killfeed_kill(const std::string& scene) {
        std::filesystem::remove(dir.path() / "estadisticas.jsonl");
        new_run();
        run->state.gamertag = "PLAYERONE";
        show(frame(scene));
        passes(8, true);
        show(frame("vacio"));
        passes(20, true);
        EXPECT_EQ(run->logged("[BAJA]").size(), 1u) << scene << "\n" << logs();
        const auto lines = run->history();
        EXPECT_EQ(lines.size(), 1u) << scene << "\n" << logs();
        return lines.size() == 1 ? lines[0] : json();
    }

    // The selection of a menu scene showing RESURGENCE QUADS over COPPER
    // HARBOR, logged once and kept, and nothing else.
    void expect_menu_quads_copper_harbor(const std::string& scene) {
        show(frame(scene));
        passes(10, true);
        EXPECT_EQ(run->logged("[MENÚ]"),
                  (std::vector<std::string>{
                      "[MENÚ] Modo seleccionado: Resurgimiento Quads — Copper Harbor"}))
            << logs();
        EXPECT_EQ(run->state.mode_text, "Resurgimiento Quads");
        EXPECT_EQ(run->state.map_text, "Copper Harbor");
        EXPECT_GT(run->stats.menu, 0u);
        EXPECT_TRUE(menu_state_seen(*run->menu_state));
        EXPECT_TRUE(run->logged("[BAJA]").empty()) << logs();
    }

    test::TempDir dir;
    std::uint32_t height = 0;
    std::unique_ptr<test::HudPipeline> run;
};

TEST_P(HudFrames, AKillCardGivesOneKillWithItsLevelMedalPlaceAndClip) {
    const auto card = frame("baja");
    const auto none = frame("vacio");
    show(card);
    const DetectorInstant first_pass = run->now + 250ms;
    passes(8);  // two seconds on screen
    show(none);
    passes(12);  // the card commits, then the scene closes after a quiet second

    ASSERT_EQ(run->logged("[BAJA]").size(), 1u) << logs();
    const auto lines = run->history();
    ASSERT_EQ(lines.size(), 1u) << logs();
    const json& k = lines[0];
    EXPECT_EQ(k["tipo"], "baja");
    EXPECT_TRUE(fuzzy(k["enemigo"], "SHADOWFOX")) << k.dump();
    EXPECT_EQ(k["nivel"], 57) << k.dump();
    EXPECT_EQ(k["baja_en_partida"], 2) << k.dump();
    EXPECT_EQ(k["medallas"], json::array({"HEADSHOT"})) << k.dump();
    EXPECT_TRUE(fuzzy(k["lugar"], "COPPERTON")) << k.dump();
    EXPECT_EQ(k["juego"], "Warzone · Black Ops 7");
    const std::string clip = "2026-12-10/Bajas/CRVN_2026-12-10_14-33-58_baja.mp4";
    EXPECT_EQ(k["clip"], clip);

    const auto req = save_request_take(*run->slot);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->kind, "baja");
    EXPECT_EQ(req->clip_path, clip);
    EXPECT_EQ(req->automatic, 1);
    ASSERT_EQ(req->events.size(), 1u);
    // The kill is the card's first sighting; the clip reaches back to it
    // from the scene's close (after the card's two seconds), plus the lead.
    EXPECT_GE(req->events[0].instant, first_pass);
    EXPECT_LT(req->events[0].instant, first_pass + 1s);
    ASSERT_TRUE(req->span);
    const auto span =
        std::chrono::seconds(req->span->seconds) + std::chrono::nanoseconds(req->span->nanoseconds);
    EXPECT_GE(span, 2s + 1750ms);
    EXPECT_LE(span, run->now - req->events[0].instant + 2s);
    EXPECT_EQ(run->state.kill_cards_committed, 1u);
}

// Snow blackens in the binarisation like the card's text, so the band is
// mostly black with the text black on the plate: it must still be read.
TEST_P(HudFrames, AKillCardOverSnowIsRead) {
    const json k = one_kill("baja_nieve");
    EXPECT_EQ(k["enemigo"], "FABEX_1988") << k.dump();
    EXPECT_EQ(k["baja_en_partida"], 2) << k.dump();
}

// Without a plate the card's bold white letters, marked by their shadow,
// cover much of the snow's white around them: the white around is measured
// on the snow's white without theirs.
TEST_P(HudFrames, AKillCardStraightOnSnowIsRead) {
    const json k = one_kill("baja_nieve_sin_placa");
    EXPECT_EQ(k["baja_en_partida"], 3) << k.dump();
}

// Outlined on snow, the card is read by the colour table with its label and
// name both garbled, and its flat white may garble the name ("RUD2ZU1985"
// at 1440p): the fills the outlines close in read it letter for letter.
TEST_P(HudFrames, AnOutlinedCardStraightOnSnowIsNamed) {
    const json k = one_kill("baja_nieve_contorno");
    EXPECT_EQ(k["enemigo"], "RUDZU1985") << k.dump();
}

// Softened by the scaler, a name's marks are too thin for the colour table;
// the name is read again from the band's local contrast and keeps them.
// Shadowed letters straight on snow: the colour table reads the label right
// and the name cut short ("WLC"), which would count a kill of someone else.
TEST_P(HudFrames, ACardStraightOnSnowIsNamedFromItsFlatWhite) {
    const json k = one_kill("baja_nieve_nombre");
    EXPECT_EQ(k["enemigo"], "ZUWIX_TABE75") << k.dump();
}

// Shadowed letters straight on grainy snow: the colour table garbles the
// name, and in the flat white the snow's own flat grain, clusters of a few
// pixels beside the letters, was read into it ("RAWAL EA").
TEST_P(HudFrames, ShadowedLettersOnGrainySnowAreNamed) {
    const json k = one_kill("baja_nieve_motas");
    EXPECT_EQ(k["enemigo"], "RIRIWALBA") << k.dump();
}

// Cards straight on snow read as someone else's: a softened one whose label
// the colour table reads right and its name as "FeOr_lp" while the flat white
// reads no card, and a plain one whose readings bring signs no name holds
// ("BRUNIANEGR="). Neither may be written as a kill of another player.
TEST_P(HudFrames, ACardOnSnowReadAsAnotherNameGivesNoKill) {
    for (const auto& [scene, name] : {std::pair{"baja_nieve_blanda", "HECTOR_LP"},
                                      std::pair{"baja_nieve_signo", "BRUMA_NEGRA"}}) {
        new_run();
        show_then_clear(scene, 8, 12);
        for (const json& row : run->history())
            EXPECT_TRUE(fuzzy(row["enemigo"], name)) << scene << " " << row.dump();
    }
}

TEST_P(HudFrames, ASoftCardsNameKeepsItsMarks) {
    const json k = one_kill("baja_nombre_fino");
    EXPECT_EQ(k["enemigo"], "RÅNGSTRÖM") << k.dump();
    EXPECT_EQ(k["baja_en_partida"], 12) << k.dump();
}

// The Latin-script reading sees the mark over the N and takes the small
// tilde for a caron.
TEST_P(HudFrames, ANamesTildeOverNStaysATilde) {
    const json k = one_kill("baja_enie");
    EXPECT_EQ(k["enemigo"], "VÑWIXQUE_KINZU") << k.dump();
}

// Softened, a name's underscore comes out dimmer than its letters and both
// readings drop it ("VORTEX 21"); the stroke is still in the captured gap.
TEST_P(HudFrames, ASoftCardsNameKeepsItsUnderscore) {
    const json k = one_kill("baja_guion_suave");
    EXPECT_EQ(k["enemigo"], "VORTEX_21") << k.dump();
}

// Without a plate the card's text and the snow fall in one colour class, the
// band is mostly black: it is read again, the white told from the snow by its
// light.
TEST_P(HudFrames, ADeathCardStraightOnSnowIsRead) {
    show_then_clear("muerte_nieve", 12, 28);
    ASSERT_EQ(run->logged("[MUERTE]").size(), 1u) << logs();
    const auto lines = run->history();
    ASSERT_EQ(lines.size(), 1u) << logs();
    EXPECT_EQ(lines[0]["tipo"], "muerte");
    EXPECT_TRUE(fuzzy(lines[0]["enemigo"], "NIGHTOWL")) << lines[0].dump();
    EXPECT_EQ(lines[0]["rango"], "CAPTAIN") << lines[0].dump();
}

// A bright sky or snowfield without contrast: the recogniser's own threshold
// falls inside its grain, and the specks used to be laid out and read as
// dozens of junk words in every region read raw, at its size or doubled.
// The sky gives no words now, and the HUD on the same snow (compass, medal,
// kill card) is read as a whole kill.
TEST_P(HudFrames, SnowsGrainGivesNoWordsWhileTheHudOnSnowIsRead) {
    const test::PngFrame sky = frame("nieve_vacio");
    const DetectorRegions r = detector_regions(sky.width, sky.height);
    for (const Region& region : {r.top_centre, r.top_strip, r.centre_band, r.right_column}) {
        std::vector<std::uint8_t> pixels(std::size_t{region.width} * region.height * 4);
        for (std::uint32_t y = 0; y < region.height; ++y) {
            std::copy_n(sky.bgra.data() + ((std::size_t{region.y} + y) * sky.width + region.x) * 4,
                        std::size_t{region.width} * 4,
                        pixels.data() + std::size_t{y} * region.width * 4);
        }
        for (const bool upscale : {false, true}) {
            const OcrLinesResult read = ocr_recognize_region(*fast_ocr(), pixels.data(),
                                                             pixels.size(), region, upscale, false);
            ASSERT_TRUE(read.ok) << read.error.text;
            std::string text;
            for (const OcrLine& l : read.lines) text += l.text + " | ";
            EXPECT_LE(read.lines.size(), 1u)
                << region.x << "," << region.y << " upscale " << upscale << ": " << text;
        }
    }

    show(frame("nieve_partida"));
    passes(8);
    show(sky);
    passes(12);
    ASSERT_EQ(run->logged("[BAJA]").size(), 1u) << logs();
    const auto lines = run->history();
    ASSERT_EQ(lines.size(), 1u) << logs();
    EXPECT_TRUE(fuzzy(lines[0]["enemigo"], "SHADOWFOX")) << lines[0].dump();
    EXPECT_EQ(lines[0]["medallas"], json::array({"HEADSHOT"})) << lines[0].dump();
    EXPECT_EQ(lines[0]["nivel"], 57) << lines[0].dump();
}

TEST_P(HudFrames, ADeathCardWithItsKillcamGivesOneDeathWithTheKillersCard) {
    const auto card = frame("muerte");
    const auto none = frame("vacio");
    show(card);
    passes(12);  // three seconds of killcam
    show(none);
    passes(28);  // the death commits 6 s after the last reading, the scene 0.5 s later

    EXPECT_EQ(run->logged("[KILLCAM] Empieza la killcam").size(), 1u) << logs();
    ASSERT_EQ(run->logged("[MUERTE]").size(), 1u) << logs();
    const auto lines = run->history();
    ASSERT_EQ(lines.size(), 1u) << logs();
    const json& d = lines[0];
    EXPECT_EQ(d["tipo"], "muerte");
    EXPECT_TRUE(fuzzy(d["enemigo"], "NIGHTOWL")) << d.dump();
    EXPECT_EQ(d["rango"], "CAPTAIN") << d.dump();
    EXPECT_EQ(d["nivel"], 42) << d.dump();
    EXPECT_EQ(d["arma"], "ASSAULT RIFLE") << d.dump();
    EXPECT_EQ(d["accesorios"], "RED DOT + GRIP") << d.dump();
    EXPECT_EQ(d["atacantes"], 3) << d.dump();
    EXPECT_EQ(d["nombre_de"], "killcam");
    // The killcam lasts from its first reading to its last.
    EXPECT_GE(d["killcam_seg"].get<double>(), 2.0) << d.dump();
    EXPECT_LE(d["killcam_seg"].get<double>(), 3.0) << d.dump();
    const std::string clip = "2026-12-10/Muertes/CRVN_2026-12-10_14-33-58_muerte.mp4";
    EXPECT_EQ(d["clip"], clip);

    const auto req = save_request_take(*run->slot);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->kind, "muerte");
    EXPECT_EQ(req->clip_path, clip);
    std::vector<std::string> kinds;
    for (const auto& e : req->events) kinds.push_back(json::parse("{" + e.fragment + "}")["tipo"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"killcam", "fin_killcam"}));
    EXPECT_EQ(run->state.death_cards_committed, 1u);
}

// Without its dark plate the panel's white text stands on a lit sky and
// against a building's edge: the count must still reach the death.
TEST_P(HudFrames, TheAttackersCountWithoutItsPlateIsRead) {
    show_then_clear("muerte_atacantes", 12, 28);
    const auto logged = run->logged("[MUERTE]");
    ASSERT_EQ(logged.size(), 1u) << logs();
    EXPECT_NE(logged[0].find("te dispararon 4"), std::string::npos) << logged[0];
    const auto lines = run->history();
    ASSERT_EQ(lines.size(), 1u) << logs();
    EXPECT_EQ(lines[0]["atacantes"], 4) << lines[0].dump();
}

TEST_P(HudFrames, TheWarmUpLobbyKeepsAKillCardFromCountingUntilTheMatchStarts) {
    const auto lobby = frame("lobby");
    const auto card = frame("baja");
    const auto start = frame("partida");
    const auto none = frame("vacio");
    show(lobby);
    passes(4);
    EXPECT_EQ(run->logged("[PARTIDA] Lobby previo").size(), 1u) << logs();
    EXPECT_TRUE(LobbyFlag.load());
    EXPECT_EQ(run->stats.previa, 4u);
    show(card);
    passes(8);
    show(none);
    passes(12);
    EXPECT_TRUE(run->logged("[BAJA]").empty()) << logs();
    EXPECT_TRUE(run->history().empty());
    EXPECT_FALSE(save_request_take(*run->slot));

    show(start);
    passes(2);
    EXPECT_EQ(run->logged("[PARTIDA] Empieza la partida").size(), 1u) << logs();
    EXPECT_FALSE(LobbyFlag.load());
    EXPECT_EQ(run->logged("[PARTIDA] Lobby previo").size(), 1u) << logs();
}

// Strokes of the background touch the deployment line and stand beside it:
// the line is still one row, and the lobby is seen.
TEST_P(HudFrames, ADeploymentLineAmongStrokesIsSeen) {
    show(frame("lobby_trazos"));
    passes(4);
    EXPECT_EQ(run->logged("[PARTIDA] Lobby previo").size(), 1u) << logs();
    EXPECT_TRUE(LobbyFlag.load());
}

TEST_P(HudFrames, TheMenuGivesTheSelectedModeAndMap) {
    expect_menu_quads_copper_harbor("menu");
}

TEST_P(HudFrames, AKillfeedLineOfThePlayerGivesAKillWithoutCard) {
    run->state.gamertag = "PLAYERONE";
    const auto feed = frame("killfeed");
    const auto none = frame("vacio");
    show(feed);
    passes(8, true);
    show(none);
    passes(20, true);

    ASSERT_EQ(run->logged("[BAJA]").size(), 1u) << logs();
    const auto lines = run->history();
    ASSERT_EQ(lines.size(), 1u) << logs();
    EXPECT_TRUE(fuzzy(lines[0]["enemigo"], "SHADOWFOX")) << lines[0].dump();
    EXPECT_TRUE(lines[0]["nivel"].is_null());
    EXPECT_TRUE(lines[0]["baja_en_partida"].is_null());
    EXPECT_GT(run->stats.killfeed, 0u);
    const auto req = save_request_take(*run->slot);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->kind, "baja");
    // The other row does not involve the player.
    EXPECT_TRUE(run->logged("[DERRIBO]").empty()) << logs();
    EXPECT_TRUE(run->logged("[MUERTE]").empty()) << logs();
}

// Over a bright scene the red victim is darker than its see-through plate and
// the killers lighter, and the scene around the plates is lighter still.
TEST_P(HudFrames, AKillfeedOverSnowGivesThePlayersKillUnderItsName) {
    run->state.gamertag = "PLAYERONE";
    show(frame("killfeed_nieve"));
    passes(8, true);
    show(frame("vacio"));
    passes(20, true);

    const auto lines = run->history();
    ASSERT_EQ(lines.size(), 1u) << logs();
    EXPECT_EQ(lines[0]["tipo"], "baja");
    EXPECT_TRUE(fuzzy(lines[0]["enemigo"], "SHADOWFOX")) << lines[0].dump();
    EXPECT_TRUE(run->logged("[DERRIBO]").empty()) << logs();
}

// A killfeed victim's accent and underscore are a few faint pixels at this
// size; the kill is written under the name as the killfeed shows it.
TEST_P(HudFrames, AKillfeedVictimKeepsItsMarkAndUnderscore) {
    for (const auto& [scene, name] :
         {std::pair{"killfeed_acento", "CÓNDOR"}, std::pair{"killfeed_guion", "VORTEX_21"}}) {
        json k = one_killfeed_kill(scene);
        EXPECT_EQ(k["enemigo"], name) << scene << " " << k.dump();
    }
}

TEST_P(HudFrames, AFrameWithoutHudGivesNothing) {
    run->state.gamertag = "PLAYERONE";
    show(frame("vacio"));
    passes(24, true);
    EXPECT_EQ(logs(), "");
    EXPECT_TRUE(run->history().empty());
    EXPECT_FALSE(save_request_take(*run->slot));
    EXPECT_FALSE(run->state.pending_kill || run->state.pending_death || run->state.pending_knock);
    EXPECT_EQ(run->stats.menu + run->stats.previa + run->stats.killfeed, 0u);
    EXPECT_FALSE(run->state.place_text);
    EXPECT_FALSE(LobbyFlag.load());
}

// The yellow countdown at the top over a pale sky, and the deployment line
// straight on snow, as white as the snow and marked by its shadow: each alone
// on the screen is the warm-up lobby.
TEST_P(HudFrames, TheLobbyOverABrightSceneIsSeen) {
    for (const char* scene : {"lobby_cuenta_cielo", "lobby_nieve"}) {
        SCOPED_TRACE(scene);
        LobbyFlag = false;
        new_run();
        show(frame(scene));
        passes(8);
        EXPECT_EQ(run->logged("[PARTIDA] Lobby previo").size(), 1u) << logs();
        EXPECT_TRUE(LobbyFlag.load());
    }
}

// Grainy snow eats the tops of a plain card's letters and the recogniser
// takes a capital O for a small one; it stands as tall as the capitals
// around it, and the name is written in capitals.
TEST_P(HudFrames, ACapitalReadSmallIsWrittenAsACapital) {
    const json k = one_kill("baja_nieve_minuscula");
    EXPECT_EQ(k["enemigo"], "CORSARIO") << k.dump();
}

INSTANTIATE_TEST_SUITE_P(Sizes, HudFrames, ::testing::Values(1080u, 1440u),
                         [](const auto& info) { return std::to_string(info.param) + "p"; });

using MidHudFrames = HudFrames;

// Under a label the first reading got wrong, the strip's reading at twice the
// size reads the label right, and the shadow and the scene around the name as
// another name with signs no name holds beside it ("sHaDoweok Mahan | }"):
// the first reading's name stays.
TEST_P(MidHudFrames, AStripReadingOfTheSceneBesideTheCardLeavesTheName) {
    const json k = one_kill("baja_sombra_suave");
    EXPECT_EQ(k["enemigo"], "SHADOWFOX") << k.dump();
}

// Lit windows stand behind the menu's see-through panel, right of the mode
// line: read as captured, they join the line ("RESURGENCE QU, ane an") and
// the mode's subtype is lost.
TEST_P(MidHudFrames, TheMenuOverACityGivesTheModeWithItsSubtype) {
    expect_menu_quads_copper_harbor("menu_ciudad");
}

// Strokes of the scene beyond the killfeed row's plate, level with the
// player's row, read as a word after the victim ("coN" after "CÓNDOR"): the
// kill is written under the victim.
TEST_P(MidHudFrames, AWordOfTheSceneBeyondTheKillfeedRowIsNoVictim) {
    const json k = one_killfeed_kill("killfeed_textura");
    EXPECT_EQ(k["enemigo"], "CÓNDOR") << k.dump();
}

INSTANTIATE_TEST_SUITE_P(Sizes, MidHudFrames, ::testing::Values(1080u),
                         [](const auto& info) { return std::to_string(info.param) + "p"; });

using SmallHudFrames = HudFrames;

// The countdown at the top over a grey, grainy sky: the top-centre region
// reads it garbled, and the centre band's prefiltered copy holds the line
// clearly among the sky's specks.
TEST_P(SmallHudFrames, TheCountdownAtTheTopOverAGrainySkyIsSeen) {
    show(frame("lobby_cuenta"));
    passes(8);
    EXPECT_EQ(run->logged("[PARTIDA] Lobby previo").size(), 1u) << logs();
    EXPECT_TRUE(LobbyFlag.load());
}

// Plain white letters straight on snow at 720p: too faint for the white that
// stands brighter than the snow, found by their flat white (the name's marks
// and underscore are lost at this size).
TEST_P(SmallHudFrames, APlainCardStraightOnSnowIsFound) {
    const json k = one_kill("baja_nieve_lisa");
    EXPECT_TRUE(fuzzy(k["enemigo"], "MULLER_X")) << k.dump();
}

// Outlined white letters straight on grainy snow at 720p: the colour table
// keeps their outlines only, strokes three or four pixels wide leave no flat
// white inside them, and neither the flat nor the brighter white finds them.
// Their fills, closed in by the outlines, are the card and the lobby's line.
// The fills keep the name's accent, which the recogniser drops at this size:
// the name is asked with or without it.
TEST_P(SmallHudFrames, OutlinedTextStraightOnSnowIsRead) {
    const json k = one_kill("baja_contorno_hueco");
    EXPECT_THAT(k.value("enemigo", ""), ::testing::AnyOf("ÁLVARO_77", "ALVARO_77")) << k.dump();
    LobbyFlag = false;
    new_run();
    show(frame("lobby_contorno"));
    passes(8);
    EXPECT_EQ(run->logged("[PARTIDA] Lobby previo").size(), 1u) << logs();
    EXPECT_TRUE(LobbyFlag.load());
}

// Letters straight on snow at 720p whose flat white reads the label and the
// name garbled (a shadowed "KÈNTOR"), or the name with a sign no name holds
// (a plain "MÜLLER_X" read "MULLER&"): no kill is written under a wrong name.
TEST_P(SmallHudFrames, AGarbledCardOnSnowGivesNoWrongName) {
    for (const auto& [scene, name] :
         {std::pair{"baja_nieve_sombra", "KENTOR"}, std::pair{"baja_nieve_plana", "MULLER_X"}}) {
        new_run();
        show_then_clear(scene, 8, 12);
        for (const json& row : run->history())
            EXPECT_TRUE(fuzzy(row["enemigo"], name)) << scene << " " << row.dump();
    }
}

// English reads the killer's underscore; the Latin-script reading of the
// name drops it, and it was taken for it ("BEMELBEBA46").
TEST_P(SmallHudFrames, AKillersUnderscoreEnglishReadStays) {
    show_then_clear("muerte_guion", 12, 28);
    const auto lines = run->history();
    ASSERT_EQ(lines.size(), 1u) << logs();
    EXPECT_EQ(lines[0]["enemigo"], "BEMEL_BEBA46") << lines[0].dump();
}

// A death card's red killer, softened or stretched at 720p: the accent over
// its first letter is dimmer than the letters, the underscore barely
// brighter than the scene in grey; the name is written with both.
TEST_P(SmallHudFrames, ASoftRedKillersMarkAndUnderscoreStay) {
    for (const auto& [scene, name] : {std::pair{"muerte_acento_suave", "ÚRSULA-8"},
                                      std::pair{"muerte_guion_rojo", "VORTEX_21"}}) {
        new_run();
        show_then_clear(scene, 12, 28);
        ASSERT_EQ(run->logged("[MUERTE]").size(), 1u) << scene << "\n" << logs();
        const auto lines = run->history();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["enemigo"], name) << lines.back().dump();
    }
}

// A label read with letters wrong says its name was read as badly; the
// name's strip, read at twice the size with the label right, gives it.
TEST_P(SmallHudFrames, ANameUnderAMisreadLabelIsTakenFromItsStrip) {
    const json k = one_kill("baja_etiqueta_mal");
    EXPECT_EQ(k["enemigo"], "MANTIS.X") << k.dump();
}

// Cards too soft for the colour table, which keeps only fragments of them:
// - thin letters drawn small and scaled up, which the band as captured reads
//   whole;
// - softened letters on a dark plate under a bright texture, which the band
//   as captured reads badly and their contrast with what lies around them
//   reads whole (the underscore, fainter still, may be lost: the letters
//   are what is asked here).
TEST_P(SmallHudFrames, ACardTooSoftForTheColourTableIsFound) {
    for (const auto& [scene, name] : {std::pair{"baja_escalada", "VOLU96"},
                                      std::pair{"baja_placa_suave", "VORTEX_21"}}) {
        std::filesystem::remove(dir.path() / "estadisticas.jsonl");
        new_run();
        const json k = one_kill(scene);
        ASSERT_TRUE(k.is_object()) << scene;
        EXPECT_EQ(hud_name_key(k.value("enemigo", "")), hud_name_key(name))
            << scene << " " << k.dump();
    }
}

// Marks and separators of small names that one reading or another loses:
// - a small white capital's tilde, dropped by the Latin-script reading of
//   the name as one line and seen when it reads it as a raw line;
// - a narrow font's underscore, shorter than the gap between the words the
//   readings split the name into, its softened ends faded;
// - a mark seen only by the reading that runs the label into the name.
TEST_P(SmallHudFrames, ASmallNamesMarksAndUnderscoresAreKept) {
    for (const auto& [scene, name] : {std::pair{"baja_enie_blanca", "NIÑO.OSCURO"},
                                      std::pair{"baja_guion_corto", "LUJAX_SAZU"},
                                      std::pair{"baja_marca_pegada", "GÜERO-13"}}) {
        std::filesystem::remove(dir.path() / "estadisticas.jsonl");
        new_run();
        const json k = one_kill(scene);
        EXPECT_EQ(k["enemigo"], name) << scene << " " << k.dump();
    }
}

// Killfeed names at 720p are some ten pixels tall: the victim is written
// whole, with its I, its underscore and its last letter.
TEST_P(SmallHudFrames, ASmallKillfeedVictimIsReadWhole) {
    for (const auto& [scene, name] : {std::pair{"killfeed_contorno", "YUKI_HANA"},
                                      std::pair{"killfeed_estrecho", "KRAKEN.IV"}}) {
        json k = one_killfeed_kill(scene);
        EXPECT_EQ(k["enemigo"], name) << scene << " " << k.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmallHudFrames, ::testing::Values(720u),
                         [](const auto& info) { return std::to_string(info.param) + "p"; });

using LargeHudFrames = HudFrames;

// A death card straight on snow in glowing letters at 1440p: the colour table
// reads its red line (the name with a stray sign), the flat white reads no
// card. Unlike a kill card's white line on snow, the red line's reading is
// kept.
TEST_P(LargeHudFrames, ADeathCardOnSnowReadByTheColourTableIsKept) {
    show_then_clear("muerte_nieve_brillo", 12, 28);
    ASSERT_EQ(run->logged("[MUERTE]").size(), 1u) << logs();
    const auto lines = run->history();
    ASSERT_EQ(lines.size(), 1u) << logs();
    EXPECT_TRUE(fuzzy(lines[0]["enemigo"], "PANDA-ROJO")) << lines[0].dump();
}

// A reading that runs junk into the killer's name, with a mark the name
// does not have, is not taken for the name run into its label.
TEST_P(LargeHudFrames, AMarkedNameRunIntoJunkIsNotTaken) {
    show_then_clear("muerte_marca_suelta", 12, 28);
    const auto lines = run->history();
    ASSERT_EQ(lines.size(), 1u) << logs();
    EXPECT_EQ(lines[0]["enemigo"], "SANIDZU") << lines[0].dump();
}

// The second reading of the killer finds its marks and drops the underscore
// English read: the underscore goes back where English had it.
TEST_P(LargeHudFrames, AKillersMarksAndUnderscoreBothStay) {
    show_then_clear("muerte_marcas_guion", 12, 28);
    const auto lines = run->history();
    ASSERT_EQ(lines.size(), 1u) << logs();
    EXPECT_EQ(lines[0]["enemigo"], "ÑANDÚ_22") << lines[0].dump();
}

// The Latin-script reading takes a mark for a letter beside the marked one;
// English read as many letters as the name has, and the extra one goes.
TEST_P(LargeHudFrames, AMarkReadAsALetterOfItsOwnAddsNone) {
    const json k = one_kill("baja_marca_letra");
    EXPECT_EQ(k["enemigo"], "SAEÙ1956") << k.dump();
}

// English reads the digits that end a marked victim's name as letters
// ("JORGIO"); the Latin-script reading's digits are taken.
TEST_P(LargeHudFrames, AKillfeedVictimKeepsTheDigitsItEndsWith) {
    const json k = one_killfeed_kill("killfeed_cifras");
    EXPECT_EQ(k["enemigo"], "JÖRG99") << k.dump();
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeHudFrames, ::testing::Values(1440u),
                         [](const auto& info) { return std::to_string(info.param) + "p"; });

}  // namespace
}  // namespace corvane
