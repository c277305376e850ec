// The metadata library's messages, in the system log at LOG_WARNING and
// held to one line per call.
#pragma once

namespace refhost {

// Sends the metadata library's messages to the system log from now on.
void LogMetadataMessages();

// While one lives (around one call), the metadata library's messages of
// this thread are held to one line: the first is logged, the others are
// counted and named in one more line when the scope ends. A damaged
// picture otherwise writes a line for every broken tag it holds.
class MetadataLogScope {
public:
    explicit MetadataLogScope(const char* what);
    ~MetadataLogScope();
    MetadataLogScope(const MetadataLogScope&) = delete;
    MetadataLogScope& operator=(const MetadataLogScope&) = delete;

private:
    const char* what_;
    MetadataLogScope* outer_;
};

}  // namespace refhost
