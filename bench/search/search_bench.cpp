// The search service at the scale of a large photo share: 100,000
// pictures (empty files in 1,000 folders of 100, so that the live checks
// meet real files), an index filled as the indexer fills it, and a user who
// may read half of the folders (the others are root's, 0700). Timed, each
// many times, run in this process as the service runs in its call process
// (database opened, identity taken, parameters read, rights narrowed and
// checked, answer made), and once more contained, as the web server asks
// (the call process forked ahead of need between calls, as a worker does):
//   query:    text + camera + date range, 500 items;
//   timeline: the whole share;
//   places:   the whole share at zoom 3.
// Prints the median and the 99th percentile of each. Run as root:
//   build/bin/search_bench [RUNS [query|timeline|places]]
#include "support/index_filler.h"
#include "support/test_host.h"

#include "refhost/contain/call_pool.h"
#include "refhost/contain/dispatch.h"

#include <json/value.h>
#include <json/writer.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const uid_t kUser = 61020;
const int kFolders = 1000;
const int kPerFolder = 100;

const char* const kWords[] = {"harbour", "boats", "mountain", "lake", "forest", "city",
                              "night",   "sunset", "beach",   "snow", "market", "bridge",
                              "river",   "garden", "street",  "tower", "island", "valley",
                              "festival", "family"};
const char* const kCameras[] = {"Canon EOS 5D", "Nikon D750", "Sony A7 III", "Fujifilm X-T3"};

// A small deterministic generator, so that every run indexes the same share.
unsigned Next(unsigned& state)
{
    state = state * 1103515245u + 12345u;
    return (state >> 8) & 0xFFFFFF;
}

void MakeShare(const testsupport::TempDir& dir)
{
    const std::string share = dir.MakeDir("photo");
    testsupport::IndexFiller filler(dir / "index.sqlite");
    filler.AddShare("photo", share, 0, true);
    unsigned state = 7;
    for (int f = 0; f < kFolders; ++f) {
        const std::string folder = "y" + std::to_string(2015 + f % 10) + "/f" + std::to_string(f);
        const std::string path = dir.MakeDir("photo/" + folder);
        // Half the folders are root's alone.
        if (chmod(path.c_str(), f % 2 == 0 ? 0755 : 0700) != 0) {
            std::perror("chmod");
            std::exit(1);
        }
        for (int p = 0; p < kPerFolder; ++p) {
            const std::string relative = folder + "/IMG_" + std::to_string(f * kPerFolder + p) + ".jpg";
            std::ofstream(share + "/" + relative).flush();
            testsupport::IndexedPicture picture;
            picture.caption = std::string(kWords[Next(state) % 20]) + " " + kWords[Next(state) % 20] +
                              " " + kWords[Next(state) % 20];
            picture.keywords = std::string(kWords[Next(state) % 20]) + "\n" + kWords[Next(state) % 20];
            picture.camera = kCameras[Next(state) % 4];
            char taken[32];
            std::snprintf(taken, sizeof taken, "%04d-%02u-%02uT%02u:%02u:00", 2015 + f % 10,
                          1 + Next(state) % 12, 1 + Next(state) % 28, Next(state) % 24,
                          Next(state) % 60);
            picture.taken = taken;
            picture.latitude = 40.0 + (Next(state) % 20000) / 1000.0;
            picture.longitude = -5.0 + (Next(state) % 30000) / 1000.0;
            filler.AddPicture("photo", relative, picture);
        }
        if (f % 100 == 99) {
            filler.Commit();
        }
    }
}

struct Figures {
    double median;
    double p99;
    std::size_t items;
};

Figures Time(refhost::CallPool& pool, int runs, const refhost::CallRequest& call, bool contained,
             const char* member)
{
    std::vector<double> ms;
    std::size_t items = 0;
    for (int i = 0; i < runs; ++i) {
        if (contained) {
            // As a worker does between requests: the call process of a
            // method that may regain root is forked ahead of need.
            pool.Tend();
            // and has had the time to make its memory ready that a worker
            // between requests gives it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto start = std::chrono::steady_clock::now();
        const refhost::CallReply answer = contained ? pool.Run(call) : refhost::RunCallInProcess(call);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                         .count());
        const Json::Value reply = answer.Document();
        if (!reply["success"].asBool()) {
            std::fprintf(stderr, "%s failed: %s\n", call.method.c_str(),
                         Json::writeString(Json::StreamWriterBuilder(), reply).c_str());
            std::exit(1);
        }
        items = reply["data"][member].size();
    }
    std::sort(ms.begin(), ms.end());
    const std::size_t p99 = std::min(ms.size() - 1, (ms.size() * 99 + 99) / 100 - 1);
    return Figures{ms[ms.size() / 2], ms[p99], items};
}

}  // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "search_bench: run as root (a user of ids of its own)\n");
        return 2;
    }
    const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    testsupport::TempDir dir;
    const auto made = std::chrono::steady_clock::now();
    MakeShare(dir);
    std::printf("indexed %d pictures in %d folders in %.1f s\n", kFolders * kPerFolder, kFolders,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());

    Json::Value config;
    config["shares"].append(testsupport::Share("photo", dir / "photo", true));
    Json::Value access;
    access["photo"] = "ro";
    config["users"].append(testsupport::UserWithIds("reader", kUser, kUser, access));
    config["index"]["database"] = dir / "index.sqlite";
    const testsupport::ModuleHost host(config);
    refhost::CallPool pool;

    refhost::CallRequest query;
    query.api = "VORNA.Vaultry.Search";
    query.version = 1;
    query.method = "query";
    query.user = "reader";
    query.params["text"] = "harbour";
    query.params["camera"] = "Nikon D750";
    query.params["from"] = "2016-01-01";
    query.params["to"] = "2022-12-31";
    query.params["limit"] = 500;
    refhost::CallRequest timeline = query;
    timeline.method = "timeline";
    timeline.params = Json::Value(Json::objectValue);
    refhost::CallRequest places = timeline;
    places.method = "places";
    places.params["zoom"] = 3;

    struct Row {
        const char* name;
        const refhost::CallRequest* call;
        const char* member;
        double target;
    };
    const Row rows[] = {{"query (text + camera + dates, 500 items)", &query, "items", 20},
                        {"timeline (whole share)", &timeline, "days", 50},
                        {"places (whole share, zoom 3)", &places, "clusters", 50}};
    std::printf("%-44s %-11s %10s %10s %8s %8s\n", "", "", "median ms", "p99 ms", "items", "target");
    const std::string only = argc > 2 ? argv[2] : "";
    for (const Row& row : rows) {
        if (!only.empty() && row.call->method != only) {
            continue;
        }
        for (const bool contained : {false, true}) {
            const Figures f =
                Time(pool, contained ? std::max(10, runs / 4) : runs, *row.call, contained, row.member);
            std::printf("%-44s %-11s %10.2f %10.2f %8zu %8.0f\n", row.name,
                        contained ? "contained" : "in-process", f.median, f.p99, f.items, row.target);
        }
    }
    return 0;
}
