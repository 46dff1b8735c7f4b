// The JSON API over HTTP/1.1, the event stream and the embedded page, on
// the service's HTTP server. Every request is counted against its client's
// rate limit, and every /api/ request must carry the bearer token, before
// anything else happens: a refused request never reaches a poller, let
// alone a dispenser.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "forecourt/Config.h"
#include "forecourt/HttpServer.h"

namespace vm30::forecourt {

class Forecourt;
class HttpServer;
struct HttpAnswer;

class HttpApi {
public:
    HttpApi(Forecourt& forecourt, std::string token, const ServiceConfig& service);
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;
    HttpApi(HttpApi&&) = delete;
    HttpApi& operator=(HttpApi&&) = delete;

    // Serves /metrics also on a listener of its own, asking for
    // `token` there unless it is empty. Called before Bind().
    void ServeMetrics(const MetricsConfig& metrics, std::string token);

    // Binds the configured address (and the metrics listener's); returns
    // the port (the chosen one for port 0). Throws std::runtime_error with
    // one line when it cannot.
    int Bind();
    // The metrics listener's port once bound; 0 when there is none.
    [[nodiscard]] int MetricsPort() const { return metricsPort_; }
    // Serves until Stop(); blocks. Returns at once after a Stop().
    void Serve();
    // Ends Serve() whenever it is called, also before Serve() has begun.
    void Stop();

private:
    void Report(const HttpAnswer& answer);
    // What answers an Idempotency-Key whose first request a restart cut
    // off; false to carry the request out again (it is safe to repeat).
    using Recover = std::function<bool(const std::string& key, HttpResponse& response)>;

    // A route that acts (POST, PUT): a request with an Idempotency-Key is
    // carried out once within a day, its answer kept in the store and given
    // again to the same key with the same request; another request with the
    // key is refused (422).
    void Acting(std::string_view method, const std::string& pattern, HttpHandler handler,
                Recover recover = {});
    void Routes();
    void PumpRoutes();
    void PumpCommandRoutes();
    void SaleRoutes();
    void StationRoutes();
    void TransactionRoutes();
    void EventRoute();
    void StaticRoutes();

    Forecourt& forecourt_;
    ServiceConfig service_;  // a copy: the metrics listener is set up from it later
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<HttpServer> metricsServer_;
    int metricsPort_ = 0;
    std::string run_;  // names this run of the service in the keys it claims
};

}  // namespace vm30::forecourt
