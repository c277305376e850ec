/*
 * Fills a temporary folder by running the fixture generator twice, plain and with --cases, and
 * then adding one camera-like picture.
 */
#include "generated_pictures.h"

#include "camera_pictures.h"

#include <cstdlib>
#include <stdexcept>

namespace benchsupport {

const char* const kInfoPictures[7] = {"harbour-at-dusk.jpg", "mountain-lake.jpg",
                                      "old-scan-1998.jpg",   "temple-garden.jpg",
                                      "camera.jpg",          "text.jpg",
                                      "IMG_1000.JPG"};

GeneratedPictures::GeneratedPictures()
{
    Make("");
    Make("--cases");
    MakeCameraPictures(dir_.Path(), 1);
}

void GeneratedPictures::Make(const std::string& option) const
{
    // The option stands unquoted, so that an empty one disappears from the command instead of
    // becoming an empty argument.
    const std::string command =
        std::string("'") + ZUVAV_MAKE_FIXTURES_PATH + "' " + option + " '" + dir_.Path() + "'";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("cannot make the pictures: " + command);
    }
}

}  // namespace benchsupport
