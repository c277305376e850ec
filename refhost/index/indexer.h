// The indexer: the one writer of the metadata index. It keeps the index of
// every share marked "indexed" in step with its folders: a full pass over
// each at its start (which also catches what changed while it was not
// running) and again every fullPassHours; between them, where events are
// followed, each folder that changed is walked again once it has been
// quiet a moment (ChangeWatch); where its changes were lost, its share is
// walked whole. Shares not marked indexed are never read, and their records
// are removed.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/index/change_watch.h"
#include "refhost/index/index_database.h"
#include "refhost/index/picture_readers.h"
#include "refhost/index/share_indexer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace refhost {
namespace index {

class Indexer {
public:
    // Opens config.index.database and the shares' records. Throws
    // IndexError when the database cannot be used.
    explicit Indexer(const HostConfig& config);
    // With readers of plan instead of the configuration's.
    Indexer(const HostConfig& config, const ReaderPlan& plan);

    // One full pass over every indexed share; progress, when set, is told
    // the share's name and its counts as the pass goes on.
    void IndexOnce(const std::function<void(const std::string&, const PassCounts&)>& progress = nullptr);

    // Keeps the index in step until stopFd is readable (true), or until
    // the database's file is deleted or replaced (false: the indexer is to
    // start again with a database made anew).
    bool Serve(int stopFd);

private:
    void FullPass(std::size_t share);

    IndexConfig options_;
    IndexDatabase database_;
    PictureReaders readers_;
    std::vector<std::unique_ptr<ShareIndexer>> shares_;
    std::unique_ptr<ChangeWatch> watch_;
};

}  // namespace index
}  // namespace refhost
