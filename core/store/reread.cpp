#include "store/reread.hpp"

#include "common/name_text.hpp"
#include "store/source_identity.hpp"

namespace vexo::store {

std::string unlisted_folder_line(const std::string& reason) {
    return "folder cannot be listed (" + reason + "); its files keep their rows";
}

Reread plan_folder_reread(const std::string& root, const std::string& name, const WalkResult& walk,
                          const std::vector<FileStamp>& stored, std::optional<bool> held) {
    Reread out;
    out.refusal = identity::refusal_of_walk(names::name_text(root), name, look_of_walk(walk, root),
                                            held.value_or(!stored.empty()));
    if (out.refusal) return out;
    // The files below a folder that could not be listed keep their rows and stamps, as if
    // unchanged; the folder is named too, for the files below it that no stamp names.
    for (const auto& folder : walk.unlisted) {
        out.unlisted.push_back({folder.path, unlisted_folder_line(folder.reason)});
        for (const auto& stamp : stored)
            if (stamp.rows_held && stamp.path != folder.path && identity::at_or_below(folder.path, stamp.path))
                out.below_unlisted.push_back(stamp);
    }
    out.by_stamps = plan_reads(walk.documents, stored);
    return out;
}

Reread plan_file_reread(const std::string& path, const std::vector<FileStamp>& stored) {
    Reread out;
    out.by_stamps = plan_reads({path}, stored);
    return out;
}

}  // namespace vexo::store
