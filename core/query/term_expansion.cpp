/*
 * Reads the stored term graph for query expansion. fetch_neighbours loads the cooccurrence rows of
 * the distinct query terms, sorted so that each term's neighbours come strongest first.
 * direct_expansions then keeps the first few usable neighbours of each term. hub_bridge reaches
 * terms in two hops through hubs that list a token, and hub_terms reads the hub table itself. Any
 * stored value of the wrong type raises a Data error instead of being coerced.
 */
#include "query/term_expansion.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/text.hpp"

namespace vexo::query {

namespace {

// Below SQLite's smallest compiled-in limit of bound parameters (999), so one statement never fails.
constexpr std::size_t kTermsPerStatement = 900;

// Only a text value passes; any other type, NULL included, throws.
std::string text_of(const sql::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    throw sql::Error(sql::ErrorKind::Data, "term graph: a stored term is not text");
}

// An integer score is widened to double, since a stored REAL may come back as an integer.
double number_of(const sql::Value& v) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    throw sql::Error(sql::ErrorKind::Data, "term graph: a stored score is not a number");
}

}  // namespace

std::vector<NeighbourRow> fetch_neighbours(sql::Connection& db, const std::vector<std::string>& terms) {
    std::vector<std::string> distinct(terms);
    std::sort(distinct.begin(), distinct.end());
    // Sorting and then dropping adjacent equals makes each term bound once, whatever its repeats
    // in the query.
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<NeighbourRow> rows;
    // For example, 2000 distinct terms are fetched in three statements of 900, 900 and 200 terms.
    for (std::size_t start = 0; start < distinct.size(); start += kTermsPerStatement) {
        std::size_t end = std::min(distinct.size(), start + kTermsPerStatement);
        std::string statement = "SELECT term1, term2, pmi FROM cooccurrence WHERE term1 IN (";
        sql::Params params;
        for (std::size_t i = start; i < end; ++i) {
            // The first placeholder has no comma, so n terms give "?,?,...,?" with n marks.
            statement += i == start ? "?" : ",?";
            params.positional.emplace_back(distinct[i]);
        }
        statement += ") ORDER BY term1, pmi DESC";
        // The chunks are in byte order, and so are the rows of each, so the rows stay ordered.
        for (const sql::Row& row : db.execute(statement, params)->fetchall())
            rows.push_back({text_of(row.at(0)), text_of(row.at(1)), number_of(row.at(2))});
    }
    return rows;
}

std::vector<std::string> direct_expansions(const std::vector<NeighbourRow>& rows,
                                           const std::function<bool(const std::string&)>& skip) {
    std::vector<std::string> out;
    // operator[] starts a term's count at zero the first time it appears, so the rows need not be
    // grouped. Only their order within a term decides which neighbours win.
    std::map<std::string, std::size_t, std::less<>> accepted;
    for (const NeighbourRow& row : rows) {
        std::size_t& count = accepted[row.term1];
        // The cap is checked before skip, so once a term is full its later rows are dropped
        // without calling skip.
        if (count >= kNeighboursPerTerm) continue;
        if (skip(row.term2)) continue;
        out.push_back(row.term2);
        ++count;
    }
    return out;
}

std::vector<std::string> hub_bridge(sql::Connection& db, const std::string& token,
                                    const std::unordered_set<std::string>& exclude) {
    sql::Params by_token;
    by_token.positional.emplace_back(token);
    std::vector<std::string> hubs;
    // At most three hubs that list the token as a neighbour, strongest first.
    for (const sql::Row& row :
         db.execute("SELECT h.term FROM hub_terms h JOIN cooccurrence c ON c.term1 = h.term AND c.term2 = ? "
                    "ORDER BY h.degree * h.diversity DESC LIMIT 3",
                    by_token)
             ->fetchall())
        hubs.push_back(text_of(row.at(0)));
    // No hub lists the token, so there is no second hop.
    if (hubs.empty()) return {};

    std::vector<std::pair<double, std::string>> candidates;
    for (const std::string& hub : hubs) {
        sql::Params params;
        params.positional.emplace_back(hub);
        params.positional.emplace_back(token);
        for (const sql::Row& row :
             db.execute("SELECT term2, pmi FROM cooccurrence WHERE term1 = ? AND term2 != ? ORDER BY pmi DESC LIMIT 3",
                        params)
                 ->fetchall()) {
            std::string term = text_of(row.at(0));
            if (exclude.count(term)) continue;
            // A hop halves the stored PMI; for example, 2.4 scores 1.2. A term reached through two
            // hubs appears twice here.
            candidates.emplace_back(number_of(row.at(1)) * kHubHopFactor, std::move(term));
        }
    }
    // Highest score first; equal scores by term, the later one in code-point order first.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second > b.second; });
    std::vector<std::string> taken;
    for (auto& [score, term] : candidates) {
        if (taken.size() == kBridgeTerms) break;
        // Duplicates keep only their first, highest-scored place. The loop stops once the maximum
        // number of bridge terms is taken.
        if (std::find(taken.begin(), taken.end(), term) == taken.end()) taken.push_back(term);
    }
    return taken;
}

std::vector<HubRow> hub_terms(sql::Connection& db, const sql::Value& limit) {
    sql::Params params;
    params.positional.push_back(limit);
    std::vector<HubRow> out;
    // Orders hubs by the same degree times diversity product that hub_bridge uses to pick its
    // hubs.
    for (const sql::Row& row :
         db.execute("SELECT term, degree, diversity FROM hub_terms ORDER BY degree * diversity DESC LIMIT ?", params)
             ->fetchall())
        out.push_back({text_of(row.at(0)), row.at(1), text::py_round(number_of(row.at(2)), 3)});
    return out;
}

}  // namespace vexo::query
