// What a restore does with the places an archive names. A backup holds sources of every road: a
// server's own callers' (inside its allowed folders) and the operator's, ingested from the command
// line anywhere. A restore brings every source back, its rows, its manifest entry and its listing,
// whatever its places are, and decides per source whether this server may walk it again:
//
// - Every place the archive names goes through one check (ingest_rules.hpp,
//   restored_place_walked): a source's roots and paths (source_places, source_manifest, the path in
//   its entries, sources.json) and its files (chunks.source_file, file_stamps.path, file_places).
//   A file lies with the sources that hold it: the source its rows or stamp name, else those whose
//   roots cover it. A file textually below one of its source's roots is judged by that root.
//   A place no source holds (a stamp of a file no root covers) is judged alone.
// - A source any of whose places this server may not walk is kept as restored, not walked: its
//   roots are marked in the store (file_rows.hpp, unwalked_places), so no change check, refresh or
//   watcher of any process on the data directory looks at them or reads them again until the
//   place is ingested again; the restore's answer names each such root in the line every road
//   uses for it, and each place no source holds that this server may not walk.
// - A value that cannot be a place (a NUL, a path that is no text) refuses the archive, naming
//   the field; a name whose bytes are not UTF-8 is a name like any other.
// - Every name and place is judged and named as the restored store will hold it. The archive's
//   corpus.db is rebuilt in this version's form; its sources.json is in the form of the version
//   that wrote that corpus.db, and is read as that version's (stored_names.hpp,
//   manifest_entry_beside), so a source is one source whichever member names it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "enterprise/ingest_rules.hpp"

namespace vexo::enterprise::backup {

class ArchivePlaces {
public:
    // Gathers the places of a rebuilt corpus.db (replacing those of an earlier corpus.db member)
    // whose image was written with PRAGMA user_version `written_with`.
    // Throws ArchiveRefused naming the field that holds a value that cannot be a place.
    void read_corpus(const std::string& fresh_path, std::int64_t written_with);
    // Gathers the paths of a sources.json (replacing those of an earlier one); the same refusals.
    // They are taken in the form of the corpus.db the archive holds, whichever member comes first.
    void read_manifest(const std::string& path);

    struct Kept {
        std::vector<std::string> lines;  // one for each root kept unwalked, in name order, then places no source holds
        std::vector<std::string> marks;  // the places the store marks unwalked
    };
    // Which sources this server may not walk, by its rules now.
    Kept decide(const IngestRules& rules) const;

private:
    struct Source {
        std::vector<std::string> roots;  // places (source_places.place)
        std::vector<std::string> shown;  // their paths as given (source_places.path), as lines name them
        std::vector<std::string> paths;  // as given: source_places.path, manifest paths
        std::vector<std::string> files;  // places of its files
    };
    struct ManifestEntry {
        std::string name, path;  // as the JSON holds them
    };
    // The sources sources.json names, as the store will hold them.
    std::map<std::string, Source> manifest_sources() const;

    std::map<std::string, Source> corpus_;
    std::optional<std::int64_t> corpus_written_with_;  // none: the archive holds no corpus.db
    std::vector<ManifestEntry> manifest_;
    std::vector<std::string> unheld_;  // file places no source holds
};

}  // namespace vexo::enterprise::backup
