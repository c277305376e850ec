// bench_index [--count N] [--readers N] [--keep DIR] [--pairs=N]
//
// Prints, in one run: the first scan of a generated share of N pictures
// (default 100,000) by the indexer, beside the metadata library alone
// reading the same fields of the same files in as many processes, the two
// in interleaved rounds on the same CPUs (as many as there are readers; the
// median ratio of the rounds with its spread); a rescan
// with nothing changed; the time from a picture written and closed (and
// from a rename, a delete and a chmod) to the index holding it, with
// events; the index's size and the indexer's peak memory. The pictures are
// JPEGs with EXIF, IPTC and XMP of several cameras and lenses, dates over
// twenty years, GPS on half, captions and keywords, and a few odd files.
#include "picture_writing.h"
#include "interleaved_rounds.h"
#include "support/index_query.h"

#include "refhost/config/host_config.h"
#include "refhost/index/indexer.h"
#include "refhost/index/picture_fields.h"

#include <exiv2/exiv2.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The picture each template starts from. MakeTemplate copies it, rewrites the metadata of the copy
// and hands the untouched bytes to SetJpegThumbnail.
const char kBase[] = ZUVAV_SOURCE_DIR "/fuzz/corpus/info_file/old-scan-1998.jpg";
// MakeTemplate picks from this table and the next three by k modulo their lengths, written there
// as plain numbers (5, 6, 4 and 12). A table that gets shorter or longer needs its modulus changed
// with it.
const char* const kCameras[][2] = {{"Canon", "Canon EOS R6"}, {"NIKON CORPORATION", "NIKON Z 6_2"},
                                   {"FUJIFILM", "X-T4"}, {"SONY", "ILCE-7M3"}, {"Apple", "iPhone 13"}};
const char* const kLenses[] = {"RF24-105mm F4 L IS USM", "NIKKOR Z 24-70mm f/4 S", "XF23mmF2 R WR",
                               "FE 85mm F1.8", "iPhone 13 back camera 5.1mm f/1.6", "EF50mm f/1.8 STM"};
const char* const kPlaces[][2] = {{"Bergen", "Norway"}, {"Z\xC3\xBCrich", "Switzerland"},
                                  {"Kyoto", "Japan"}, {"Lisboa", "Portugal"}};
const char* const kWords[] = {"harbour", "boats", "dusk", "mountain", "lake", "family", "birthday",
                              "snow", "beach", "forest", "city", "night"};

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Adds one tag whose type has to be stated. The text is parsed by that type, so "24/1" becomes a
// rational, and three fractions with blanks between them become the three parts of a coordinate.
// The library's add clones the value, so v may end here, and it does not look for an entry already
// under the key.
void Exif(Exiv2::ExifData& exif, const char* key, Exiv2::TypeId type, const std::string& value)
{
    Exiv2::Value::AutoPtr v = Exiv2::Value::create(type);
    v->read(value);
    exif.add(Exiv2::ExifKey(key), v.get());
}

// Template k: its camera, lens, date, exposure, place and texts.
std::string MakeTemplate(const fs::path& dir, int k)
{
    // The work is done on a file in dir because the library edits files in place. The file is gone
    // again on return, and only its bytes are handed back.
    const fs::path file = dir / ("template-" + std::to_string(k) + ".jpg");
    fs::copy_file(kBase, file, fs::copy_options::overwrite_existing);
    std::ifstream baseIn(kBase, std::ios::binary);
    const std::vector<unsigned char> base((std::istreambuf_iterator<char>(baseIn)), {});
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    const auto& camera = kCameras[k % 5];
    exif["Exif.Image.Make"] = camera[0];
    exif["Exif.Image.Model"] = camera[1];
    exif["Exif.Image.Orientation"] = uint16_t(k % 7 == 0 ? 6 : 1);
    exif["Exif.Image.Software"] = "Firmware 1.2." + std::to_string(k % 9);
    exif["Exif.Image.Artist"] = "Photographer " + std::to_string(k % 3);
    char date[32];
    // Every part of the date comes from k and stays in its range; days stop at 28, so they exist
    // in every month. Template 7 gets 2012:08:08 07:07:49.
    std::snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", 2005 + k % 20, 1 + k % 12,
                  1 + k % 28, k % 24, k % 60, (k * 7) % 60);
    exif["Exif.Photo.DateTimeOriginal"] = date;
    exif["Exif.Photo.DateTimeDigitized"] = date;
    exif["Exif.Image.DateTime"] = date;
    // Only every third template has these two tags, so the pictures come both with and without a
    // sub-second and a time offset. Template 6 gets "6" and "+02:00", template 3 gets "3" and
    // "-05:00".
    if (k % 3 == 0) {
        exif["Exif.Photo.SubSecTimeOriginal"] = std::to_string(k % 100);
        exif["Exif.Photo.OffsetTimeOriginal"] = k % 2 == 0 ? "+02:00" : "-05:00";
    }
    exif["Exif.Photo.LensModel"] = kLenses[k % 6];
    Exif(exif, "Exif.Photo.FocalLength", Exiv2::unsignedRational, std::to_string(18 + k % 90) + "/1");
    // Kept in tenths to stay a rational: 14/10 is f/1.4, and the largest, 113/10, is f/11.3.
    Exif(exif, "Exif.Photo.FNumber", Exiv2::unsignedRational, std::to_string(14 + k % 100) + "/10");
    Exif(exif, "Exif.Photo.ExposureTime", Exiv2::unsignedRational, "1/" + std::to_string(30 + k % 2000));
    // Doubles from 100 to 3200 over six templates, which fits the 16 bits of the tag.
    exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(100 << (k % 6));
    exif["Exif.Photo.PixelXDimension"] = uint32_t(6000);
    exif["Exif.Photo.PixelYDimension"] = uint32_t(4000);
    // Even templates get a position, and the two references together reach all four quarters of
    // the globe: k % 8 of 0 is N E, 2 is S E, 4 is N W and 6 is S W. Seconds are in hundredths and
    // stay below 60; template 250 lies at 10 degrees, 10 minutes and 2.5 seconds of latitude.
    if (k % 2 == 0) {
        exif["Exif.GPSInfo.GPSLatitudeRef"] = k % 4 == 0 ? "N" : "S";
        Exif(exif, "Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational,
             std::to_string(k % 80) + "/1 " + std::to_string(k % 60) + "/1 " + std::to_string(k % 5999) + "/100");
        exif["Exif.GPSInfo.GPSLongitudeRef"] = k % 8 < 4 ? "E" : "W";
        Exif(exif, "Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational,
             std::to_string(k % 179) + "/1 " + std::to_string(k % 60) + "/1 " + std::to_string(k % 5999) + "/100");
    }
    picturewriting::SetJpegThumbnail(exif, base);
    const auto& place = kPlaces[k % 4];
    const std::string caption = "Picture " + std::to_string(k) + " at " + place[0];
    Exiv2::IptcData& iptc = image->iptcData();
    picturewriting::AddIptc(iptc, "Iptc.Application2.Caption", caption);
    // The second place is written here with the single byte of code page 1252, the one main
    // configures, while XMP below gets the same name in UTF-8. A reader has to decode the two
    // differently to arrive at one city.
    picturewriting::AddIptc(iptc, "Iptc.Application2.City", k % 4 == 1 ? "Z\xFCrich" : place[0]);
    picturewriting::AddIptc(iptc, "Iptc.Application2.CountryName", place[1]);
    // Steps of 5 here and of 3 for the XMP subjects make the two lists overlap without being
    // equal. For k = 0 the keywords are harbour, family and city, and the subjects harbour,
    // mountain, birthday and forest.
    for (int w = 0; w < 3; ++w) {
        picturewriting::AddIptc(iptc, "Iptc.Application2.Keywords", kWords[(k + w * 5) % 12]);
    }
    Exiv2::XmpData& xmp = image->xmpData();
    // The prefix is the library's notation for the language of an alternative text, not part of
    // the caption.
    xmp["Xmp.dc.description"] = "lang=x-default " + caption;
    picturewriting::AddTitle(xmp, "Title " + std::to_string(k), "");
    Exiv2::XmpArrayValue subjects(Exiv2::xmpBag);
    for (int w = 0; w < 4; ++w) {
        // Each read of an array value appends one element and does not replace those before it.
        subjects.read(kWords[(k + w * 3) % 12]);
    }
    xmp.add(Exiv2::XmpKey("Xmp.dc.subject"), &subjects);
    xmp["Xmp.xmp.Rating"] = std::to_string(k % 6);
    xmp["Xmp.photoshop.City"] = place[0];
    xmp["Xmp.photoshop.Country"] = place[1];
    // Until this call the changes exist only in memory, so the file must not be read back before
    // it.
    image->writeMetadata();
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    fs::remove(file);
    return bytes.str();
}

// count pictures in folders of 100 below share, and a few odd files.
std::vector<fs::path> MakeShare(const fs::path& share, int count, const fs::path& scratch)
{
    // Writing metadata through the library is the slow part, so at most 1000 different pictures
    // are made and larger shares repeat them: picture 1000 has the bytes of picture 0.
    const int templates = std::min(count, 1000);
    std::vector<std::string> bytes;
    for (int k = 0; k < templates; ++k) {
        bytes.push_back(MakeTemplate(scratch, k));
    }
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
        // One folder per hundred pictures, the folders dealt out over twenty years. Picture 12345
        // becomes 2008/roll-123/IMG_112345.jpg.
        const fs::path folder = share / std::to_string(2005 + i / 100 % 20) / ("roll-" + std::to_string(i / 100));
        // The first picture of each hundred makes the folder for the other 99, so the pictures
        // have to be written in ascending order.
        if (i % 100 == 0) {
            fs::create_directories(folder);
        }
        const fs::path file = folder / ("IMG_" + std::to_string(100000 + i) + ".jpg");
        picturewriting::WriteBytes(file, bytes[static_cast<std::size_t>(i % templates)]);
        files.push_back(file);
    }
    // Seven files in all, the number main prints. They are not in the returned list, so
    // LibraryAlone does not read them, while the indexer meets them in the share.
    fs::create_directories(share / "odd");
    picturewriting::WriteBytes(share / "odd" / "empty.jpg", std::string());
    picturewriting::WriteBytes(share / "odd" / "cut-short.jpg", bytes[0].substr(0, bytes[0].size() / 3));
    picturewriting::WriteBytes(share / "odd" / "notes.jpg", std::string("not a picture at all\n"));
    for (const char* name : {"tiny.png", "tiny.tif", "tiny.gif", "tiny.webp"}) {
        fs::copy_file(std::string(ZUVAV_SOURCE_DIR "/fuzz/corpus/info_file/") + name, share / "odd" / name);
    }
    return files;
}

// Runs work in a child process; the wall time it took and the child's
// peak resident memory in KiB (from its own status).
std::pair<double, long> InChild(const std::function<void()>& work)
{
    int report[2];
    if (pipe(report) != 0) {
        throw std::runtime_error("pipe");
    }
    // The clock runs from before the fork until the child is reaped, so starting and ending the
    // process is part of the time.
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        work();
        rusage own {};
        getrusage(RUSAGE_SELF, &own);
        std::fprintf(stderr, "(indexer process: %.2f s user, %.2f s system)\n",
                     static_cast<double>(own.ru_utime.tv_sec) + static_cast<double>(own.ru_utime.tv_usec) / 1e6,
                     static_cast<double>(own.ru_stime.tv_sec) + static_cast<double>(own.ru_stime.tv_usec) / 1e6);
        std::ifstream status("/proc/self/status");
        long peak = 0;
        for (std::string line; std::getline(status, line);) {
            // The kernel's high-water mark of resident memory, in KiB. The number follows the six
            // characters of the label, and atol skips the blanks before it.
            if (line.rfind("VmHWM:", 0) == 0) {
                peak = std::atol(line.c_str() + 6);
            }
        }
        (void)!write(report[1], &peak, sizeof peak);
        // Leaves without running destructors or flushing the output buffers inherited from the
        // parent, which would otherwise print the parent's pending text a second time.
        _exit(0);
    }
    // With the parent's write end closed, the read below ends even if the child dies without
    // reporting; the peak then stays 0.
    close(report[1]);
    long peak = 0;
    (void)!read(report[0], &peak, sizeof peak);
    close(report[0]);
    waitpid(pid, nullptr, 0);
    return {Seconds(Clock::now() - start), peak};
}

// The metadata library alone: processes side by side, each reading its
// part of the files by path and taking the same fields.
double LibraryAlone(const std::vector<fs::path>& files, unsigned processes, int codePage)
{
    const auto start = Clock::now();
    std::vector<pid_t> pids;
    for (unsigned p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            // At the readers' priority, as they run beside the serving work.
            (void)setpriority(PRIO_PROCESS, 0, 19);
            Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
            // Process p takes every processes-th file starting at p: with four processes, number 1
            // reads files 1, 5, 9 and so on. No file is read twice, and each process gets a share
            // of every folder that holds enough pictures.
            for (std::size_t i = p; i < files.size(); i += processes) {
                // A file the library cannot read is passed over, so one bad picture does not end
                // the process and leave the rest of its part unread.
                try {
                    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(files[i].string());
                    image->readMetadata();
                    const refhost::index::PictureFields fields = refhost::index::ReadPictureFields(*image, codePage);
                    (void)fields;
                } catch (const Exiv2::AnyError&) {
                }
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    // The round ends when the slowest process does.
    for (const pid_t pid : pids) {
        waitpid(pid, nullptr, 0);
    }
    return Seconds(Clock::now() - start);
}

std::string Query(const std::string& database, const std::string& sql)
{
    return testsupport::QueryIndex(database, sql);
}

// Seconds from action until sql gives expected (at most 30 s).
double Latency(const std::string& database, const std::function<void()>& action, const std::string& sql,
               const std::string& expected)
{
    // The time includes the action itself, the queries and up to one 2 ms pause after the index
    // has changed. Running out of time gives -1 in place of a duration.
    const auto start = Clock::now();
    action();
    while (Query(database, sql) != expected) {
        if (Clock::now() - start > std::chrono::seconds(30)) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Seconds(Clock::now() - start);
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

// The steps build on each other: the share is made, the scan and library rounds run, the rescan
// uses the index the last scan left, and the serving indexer then starts from that same index.
int main(int argc, char** argv)
{
    int count = 100000;
    // The library may report 0 when it cannot tell the number of processors, hence the lower bound
    // of one.
    unsigned readers = std::max(1u, std::thread::hardware_concurrency());
    std::string keep;
    benchsupport::RoundsOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (benchsupport::ReadPairsArgument(arg, options)) {
            continue;
        }
        if (arg == "--count" && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (arg == "--readers" && i + 1 < argc) {
            readers = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::cerr << "usage: bench_index [--count N] [--readers N] [--keep DIR] [--pairs=N]\n";
            return 2;
        }
    }
    // atoi turns text that is no number into 0, so such arguments end here as well.
    if (count < 1 || readers < 1) {
        std::cerr << "bench_index: --count and --readers need a number above 0\n";
        return 2;
    }
    // mkdtemp replaces the six X in place, so afterwards pattern holds the real name. A folder
    // given with --keep is used under its own name.
    std::string pattern = keep.empty() ? (fs::temp_directory_path() / "bench-index.XXXXXX").string() : keep;
    if (keep.empty() && mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "bench_index: cannot make a temporary folder\n";
        return 1;
    }
    const fs::path dir = pattern;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const fs::path share = dir / "share";
    // The database lies beside the share and not in it, so the indexer's own writes do not change
    // the tree it scans.
    fs::create_directories(dir / "state");
    std::cout << "load before: " << LoadAverage() << " (" << std::thread::hardware_concurrency()
              << " cores)\n";
    const auto made = Clock::now();
    const std::vector<fs::path> files = MakeShare(share, count, dir);
    std::cout << "made " << count << " pictures (+7 odd files) in " << Seconds(Clock::now() - made) << " s\n";

    refhost::HostConfig config;
    config.source = "bench";
    config.codepage = 1252;
    refhost::ShareConfig photo;
    photo.name = "photo";
    photo.path = fs::canonical(share).string();
    photo.indexed = true;
    config.shares.push_back(photo);
    config.index.database = (dir / "state" / "index.sqlite").string();
    config.index.readers = readers;
    const std::string database = config.index.database;

    // Each round of the first scan starts from no index at all; the
    // metadata library's rounds read the same files, all of them cached
    // by the warm-up rounds.
    long firstPeak = 0;
    const auto firstScan = [&] {
        // The last two are the side files SQLite keeps next to a database in write-ahead mode.
        // They have to go with it, or a new database would meet the log of the old one. Removing a
        // file that does not exist is no error here.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::remove(database + suffix);
        }
        const auto [seconds, peak] = InChild([&] { refhost::index::Indexer(config).IndexOnce(); });
        // The highest peak over all the scans is kept, warm-up rounds included.
        firstPeak = std::max(firstPeak, peak);
        return seconds;
    };
    options.cpusPerRound = static_cast<int>(readers);
    const benchsupport::InterleavedRounds rounds(
        {{"scan", firstScan}, {"alone", [&] { return LibraryAlone(files, readers, config.codepage); }}},
        options);
    // Nothing removes the index before this run, so it finds every picture already recorded.
    const auto [again, againPeak] = InChild([&] { refhost::index::Indexer(config).IndexOnce(); });
    const double bytes = static_cast<double>(fs::file_size(database));
    std::cout << "pictures in the index: " << Query(database, "SELECT count(*) FROM picture")
              << " (read " << Query(database, "SELECT count(*) FROM picture WHERE state = 1")
              << ", unreadable " << Query(database, "SELECT count(*) FROM picture WHERE state = 2") << ")\n";

    // Freshness with events: an indexer kept running in a child.
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0) {
        return 1;
    }
    // Taken before the indexer starts. The rescan has already left a pass time in the database,
    // and only one at or after this moment shows that the new process has finished its own first
    // pass.
    const long long before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    const pid_t served = fork();
    if (served == 0) {
        // The indexer is told to stop by the end of the pipe. If the child kept its own copy of
        // the write end, the parent's close would not bring that end about.
        close(stop[1]);
        refhost::index::Indexer(config).Serve(stop[0]);
        _exit(0);
    }
    close(stop[0]);
    while (std::atoll(Query(database, "SELECT last_full_pass_ns FROM share").c_str()) < before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> write, rename, remove, mode;
    // Made once and outside the share, so neither the cost of making it nor its temporary file
    // enters the latencies.
    const std::string picture = MakeTemplate(dir, 7);
    for (int i = 0; i < 5; ++i) {
        // With 100,000 pictures the five turns fall on pictures 0, 997, 1994, 2991 and 3988, each
        // in another folder; the modulus keeps small shares in range.
        const fs::path folder = files[static_cast<std::size_t>(i * 997 % count)].parent_path();
        const std::string name = "NEW_" + std::to_string(i) + ".jpg";
        // The four steps form a chain on one file: each needs the name the step before left
        // behind. Every query asks for a result that does not hold until the index has caught up
        // with that step.
        write.push_back(Latency(database, [&] { picturewriting::WriteBytes(folder / name, picture); },
                                "SELECT state FROM picture WHERE name = '" + name + "'", "1"));
        rename.push_back(Latency(database, [&] { fs::rename(folder / name, folder / ("R" + name)); },
                                 "SELECT count(*) FROM picture WHERE name = 'R" + name + "'", "1"));
        // SQLite returns the mode in decimal: octal 0600 is 6 * 64 = 384.
        mode.push_back(Latency(database, [&] { chmod((folder / ("R" + name)).c_str(), 0600); },
                               "SELECT mode FROM picture WHERE name = 'R" + name + "'", "384"));
        remove.push_back(Latency(database, [&] { fs::remove(folder / ("R" + name)); },
                                 "SELECT count(*) FROM picture WHERE name = 'R" + name + "'", "0"));
    }
    // Closing the last write end lets Serve return; the child has to be gone before the folder is
    // removed below.
    close(stop[1]);
    waitpid(served, nullptr, 0);

    const auto worst = [](const std::vector<double>& times) {
        return *std::max_element(times.begin(), times.end());
    };
    // Brings the index size to 100,000 pictures: with 25,000 pictures the factor is 4, so 12 MB is
    // shown as 48.
    const double scale = 100000.0 / count;
    std::printf("\n");
    benchsupport::PrintRatioHeader();
    rounds.PrintRatio("first scan / metadata library alone", "scan", "alone", "s",
                      {benchsupport::Target::Direction::kAtMost, 1.3});
    std::printf("\n%-44s %12s %12s\n", "", "measured", "target");
    std::printf("%-44s %10.3f s %12s\n", "rescan, nothing changed", again, "<= 1.5 s");
    std::printf("%-44s %10.3f s %12s\n", "written and closed -> in the index (worst of 5)", worst(write), "<= 2 s");
    std::printf("%-44s %10.3f s %12s\n", "rename -> in the index (worst of 5)", worst(rename), "<= 2 s");
    std::printf("%-44s %10.3f s %12s\n", "chmod -> in the index (worst of 5)", worst(mode), "<= 2 s");
    std::printf("%-44s %10.3f s %12s\n", "delete -> in the index (worst of 5)", worst(remove), "<= 2 s");
    std::printf("%-44s %9.1f MB %12s\n", "index size per 100,000 pictures", bytes * scale / 1e6, "<= 60 MB");
    // Peaks arrive in KiB and are divided by 1024, so 204800 is shown as 200.0; the index size
    // above is counted in millions of bytes.
    std::printf("%-44s %9.1f MB %12s\n", "indexer peak memory, first scan", static_cast<double>(firstPeak) / 1024, "<= 200 MB");
    std::printf("%-44s %9.1f MB\n", "indexer peak memory, rescan", static_cast<double>(againPeak) / 1024);
    std::printf("(%d pictures, %u readers; load after: %s)\n", count, readers, LoadAverage().c_str());
    // Only the temporary folder is removed; one named with --keep stays with its pictures and
    // index.
    if (keep.empty()) {
        fs::remove_all(dir);
    }
    return 0;
}
