// The report in a real browser: headless Chromium renders each report to a
// PNG screenshot (kept in the build folder under report_screenshots/), the
// browser must report no error, and every plot area must hold marks. Plot
// areas are found in the picture by their frames, drawn crisp in a grey used
// for nothing else.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "report/report.h"
#include "support.h"

namespace qvx::report {
namespace {

namespace fs = std::filesystem;
using test::read_file;

const fs::path kFixtures = fs::path(QVX_SOURCE_DIR) / "tests" / "fixtures" / "report";
const fs::path kShots = fs::path(QVX_BUILD_DIR) / "report_screenshots";

std::string find_chromium() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        std::string cmd = std::string("command -v ") + name + " > /dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return name;
    }
    return "";
}

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

bool read_png(const fs::path& file, Image& img) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, file.c_str())) return false;
    png.format = PNG_FORMAT_RGB;
    img.width = static_cast<int>(png.width);
    img.height = static_cast<int>(png.height);
    img.rgb.resize(PNG_IMAGE_SIZE(png));
    bool ok = png_image_finish_read(&png, nullptr, img.rgb.data(), 0, nullptr) != 0;
    png_image_free(&png);
    return ok;
}

// Lines of the browser's log that report a fault of the page: any console
// message (a script error, a refused resource) and any error that is not
// the machine's missing desktop bus.
std::vector<std::string> browser_errors(const std::string& log) {
    std::vector<std::string> errors;
    for (const std::string& line : test::lines_of(log)) {
        bool console = line.find(":CONSOLE") != std::string::npos;
        bool error = line.find(":ERROR:") != std::string::npos || line.find(":FATAL:") != std::string::npos;
        bool bus = line.find(":ERROR:dbus/") != std::string::npos;
        if (console || (error && !bus)) errors.push_back(line);
    }
    return errors;
}

struct Shot {
    int status = -1;
    std::string log;
    Image image;
    bool decoded = false;
};

Shot screenshot(const fs::path& page, const fs::path& png, int width, int height) {
    Shot s;
    fs::path profile = png.parent_path() / (png.stem().string() + ".profile");
    fs::path log = png.parent_path() / (png.stem().string() + ".log");
    fs::remove(png);
    std::string cmd = "timeout 180 " + find_chromium() +
                      " --headless --no-sandbox --disable-gpu --hide-scrollbars --force-device-scale-factor=1"
                      " --enable-logging=stderr --v=0 --user-data-dir='" +
                      profile.string() + "' --screenshot='" + png.string() +
                      "' --window-size=" + std::to_string(width) + "," + std::to_string(height) + " 'file://" +
                      fs::absolute(page).string() + "' > '" + log.string() + "' 2>&1";
    int raw = std::system(cmd.c_str());
    s.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    s.log = read_file(log);
    s.decoded = read_png(png, s.image);
    std::error_code ec;
    fs::remove_all(profile, ec);
    return s;
}

struct Frame {
    int x0, x1, y0, y1;  // outer edges of the frame lines
};

// Plot frames: rectangles whose top and bottom edges are long horizontal
// runs of the frame grey. Runs of equal extent are paired in order down the
// picture; a 2-pixel line gives two adjacent runs, taken as one edge.
std::vector<Frame> find_frames(const Image& img) {
    const unsigned char frame_grey = 0x6e;
    struct Run {
        int y, x0, x1;
    };
    std::vector<Run> runs;
    for (int y = 0; y < img.height; ++y) {
        int x = 0;
        while (x < img.width) {
            const unsigned char* p = img.at(x, y);
            if (p[0] == frame_grey && p[1] == frame_grey && p[2] == frame_grey) {
                int start = x;
                while (x < img.width && img.at(x, y)[0] == frame_grey && img.at(x, y)[1] == frame_grey &&
                       img.at(x, y)[2] == frame_grey)
                    ++x;
                if (x - start >= 60) runs.push_back({y, start, x - 1});
            } else {
                ++x;
            }
        }
    }
    std::vector<Frame> frames;
    std::vector<bool> used(runs.size(), false);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (used[i]) continue;
        // Top edge: this run and any run directly below with the same extent.
        int top_end = runs[i].y;
        used[i] = true;
        std::size_t j = i + 1;
        for (; j < runs.size(); ++j) {
            if (used[j] || runs[j].x0 != runs[i].x0 || runs[j].x1 != runs[i].x1) continue;
            if (runs[j].y == top_end + 1) {
                top_end = runs[j].y;
                used[j] = true;
                continue;
            }
            break;  // the next run of the same extent below a gap: the bottom edge
        }
        if (j >= runs.size()) continue;
        int bottom = runs[j].y;
        used[j] = true;
        for (std::size_t k = j + 1; k < runs.size(); ++k)
            if (!used[k] && runs[k].x0 == runs[i].x0 && runs[k].x1 == runs[i].x1 && runs[k].y == bottom + 1) {
                bottom = runs[k].y;
                used[k] = true;
            }
        frames.push_back({runs[i].x0, runs[i].x1, runs[i].y, bottom});
    }
    return frames;
}

// Dark pixels (marks in black or dark grey) inside a frame, its lines excluded.
int ink_inside(const Image& img, const Frame& f) {
    int n = 0;
    for (int y = f.y0 + 3; y <= f.y1 - 3; ++y)
        for (int x = f.x0 + 3; x <= f.x1 - 3; ++x) {
            const unsigned char* p = img.at(x, y);
            if (p[0] < 110 && p[1] < 110 && p[2] < 110) ++n;
        }
    return n;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// Renders PREFIX.report.html and checks it; the screenshot is kept as
// report_screenshots/NAME.png.
void check_in_browser(const fs::path& prefix, const std::string& name) {
    ASSERT_NE(find_chromium(), "") << "Chromium is needed for this test (Debian package chromium)";
    fs::create_directories(kShots);
    fs::path page = prefix.string() + ".report.html";
    std::string html = read_file(page);
    ASSERT_FALSE(html.empty()) << page;
    std::size_t areas = count(html, "stroke=\"#6e6e6e\"");
    ASSERT_GT(areas, 0u);
    // Tall enough for the whole page: the facts, then each picture.
    int height = 1300;
    for (std::size_t at = 0; (at = html.find("<svg ", at)) != std::string::npos; ++at) {
        std::size_t h = html.find("height=\"", at);
        height += std::atoi(html.c_str() + h + 8) + 150;
    }
    fs::path png = kShots / (name + ".png");
    Shot shot = screenshot(page, png, 1280, height);
    EXPECT_EQ(shot.status, 0) << shot.log;
    EXPECT_EQ(browser_errors(shot.log), std::vector<std::string>{});
    ASSERT_TRUE(shot.decoded) << png;
    ASSERT_EQ(shot.image.width, 1280);
    std::vector<Frame> frames = find_frames(shot.image);
    EXPECT_EQ(frames.size(), areas) << name;
    for (const Frame& f : frames) {
        int ink = ink_inside(shot.image, f);
        EXPECT_GE(ink, 40) << name << ": plot area at " << f.x0 << "," << f.y0 << " looks blank";
        EXPECT_GE(f.x1 - f.x0, 150);
        EXPECT_GE(f.y1 - f.y0, 100);
    }
}

// Hatched panels of haplotypes a data type leaves out (the examples have
// none) render too.
TEST(ReportBrowser, FixtureWithExcludedHaplotypesRendersWithMarksInEveryPlotArea) {
    for (const char* mode : {"accuracy"}) {
        SCOPED_TRACE(mode);
        fs::path dir = kShots / (std::string("fixture_") + mode);
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& e : fs::directory_iterator(kFixtures))
            if (e.path().filename().string().rfind(std::string(mode) + ".", 0) == 0)
                fs::copy_file(e.path(), dir / e.path().filename());
        std::vector<std::string> errors;
        write_report_files((dir / mode).string(), &errors);
        ASSERT_TRUE(errors.empty());
        check_in_browser(dir / mode, std::string("fixture_") + mode);
    }
}

// Runs the program with --out and --report on a copy of an example, its
// replicates cut to `reps` to keep the test short; returns the prefix.
fs::path run_example(const std::string& example, int reps) {
    fs::path dir = kShots / ("example_" + example);
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path source = fs::path(QVX_SOURCE_DIR) / "examples" / example;
    std::vector<std::string> lines = test::lines_of(read_file(source / "QVXparameters.txt"));
    lines.at(12) = std::to_string(reps) + lines.at(12).substr(lines.at(12).find_first_of(" \t"));
    std::string params;
    for (const auto& l : lines) params += l + "\n";
    test::write_file(dir / "QVXparameters.txt", params);
    if (fs::exists(source / "QVXdatafile.txt")) fs::copy_file(source / "QVXdatafile.txt", dir / "QVXdatafile.txt");
    std::string cmd = "cd '" + dir.string() + "' && '" QVX_BINARY "' --out run --report > screen.txt 2> stderr.txt";
    int raw = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << read_file(dir / "stderr.txt");
    EXPECT_EQ(read_file(dir / "stderr.txt"), "");
    return dir / "run";
}

TEST(ReportBrowser, ExampleReportsRenderWithMarksInEveryPlotArea) {
    struct Case {
        std::string example;
        int reps;
        std::vector<std::string> plots;
    } cases[] = {
        {"analysis", 1, {"haplotypes", "clones", "profile"}},
        {"convergence", 2, {"convergence", "convergence_loglik"}},
        {"accuracy", 2, {"accuracy", "coverage"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.example);
        fs::path prefix = run_example(c.example, c.reps);
        for (const auto& plot : c.plots) {
            fs::path svg = prefix.string() + "." + plot + ".svg";
            ASSERT_TRUE(fs::exists(svg)) << svg;
            EXPECT_EQ(test::xml_errors(svg), "") << svg;
        }
        EXPECT_EQ(test::xml_errors(prefix.string() + ".report.html"), "");
        check_in_browser(prefix, "example_" + c.example);
    }
}

// The checks themselves: a page with a script error is flagged, and a blank
// frame is found and counted as blank.
TEST(ReportBrowser, TheChecksSeeAScriptErrorAndABlankArea) {
    ASSERT_NE(find_chromium(), "") << "Chromium is needed for this test (Debian package chromium)";
    fs::create_directories(kShots);
    fs::path page = kShots / "selfcheck.html";
    test::write_file(page,
                     "<!DOCTYPE html><html><body style=\"margin:0\"><svg xmlns=\"http://www.w3.org/2000/svg\" "
                     "width=\"400\" height=\"300\"><rect x=\"50\" y=\"50\" width=\"200\" height=\"150\" fill=\"none\" "
                     "stroke=\"#6e6e6e\" stroke-width=\"2\" shape-rendering=\"crispEdges\"/></svg>"
                     "<script>broken(</script></body></html>");
    Shot shot = screenshot(page, kShots / "selfcheck.png", 400, 300);
    EXPECT_EQ(shot.status, 0);
    EXPECT_EQ(browser_errors(shot.log).size(), 1u) << shot.log;
    ASSERT_TRUE(shot.decoded);
    std::vector<Frame> frames = find_frames(shot.image);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NEAR(frames[0].x0, 49, 1);
    EXPECT_NEAR(frames[0].y0, 49, 1);
    EXPECT_NEAR(frames[0].x1, 250, 1);
    EXPECT_NEAR(frames[0].y1, 200, 1);
    EXPECT_EQ(ink_inside(shot.image, frames[0]), 0);
}

}  // namespace
}  // namespace qvx::report
