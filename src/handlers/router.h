#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/request_handler.h"

namespace staticd {

struct RequestUrl;

// The route table with its path canonicalisation. Patterns ending in "/"
// match every path they prefix, other patterns only themselves; the longest
// match wins. A pattern not beginning with "/" is host-qualified.
class Router : public RequestHandler {
  public:
    // Called before serving starts, so that lookups read the table without a
    // lock; a second registration of a pattern replaces the first.
    void registerRoute(std::string pattern, RequestHandler& handler);

    enum class Answer { route, redirect, notFound };
    struct Selection {
        Answer answer = Answer::notFound;
        RequestHandler* handler = nullptr;  // for Answer::route
        std::string_view pattern;           // empty for the not-found answer
        std::string redirectTarget;         // for Answer::redirect
        bool cleanPath = false;             // the path is its own clean form
    };
    // An unclean path (of any method but CONNECT) selects a redirect to its
    // clean form; otherwise the registered handler, or the not-found answer.
    // A routed request is handed on with url.cleanPath set from the choice.
    Selection selectHandler(const HttpRequest& r) const;

    Task<void> serveRequest(ResponseWriter& w, HttpRequest& r) override;

  private:
    using Route = std::pair<std::string, RequestHandler*>;
    const Route* match(std::string_view path) const;
    const Route* lookup(std::string_view host, std::string_view path) const;

    // Pattern and handler, longest pattern first.
    std::vector<Route> routes_;
    bool hostPatterns_ = false;
};

// The parsed target written back out with cleanPath as its path: scheme,
// authority (user info and host percent-encoded), the escaped path, and "?"
// with the raw query as received. An opaque part replaces authority and path.
std::string serializeRedirectTarget(const RequestUrl& url, std::string_view cleanPath);

}  // namespace staticd
