vcl 4.1;
# varnish in front of two staticd instances, with its built-in rules: set
# here are only the backends, their health probe, the time an entry is kept
# for revalidation, and that a request for several ranges gets the whole file.
#   staticd -p 8081 -static /srv/http
#   staticd -p 8082 -static /srv/http
#   varnishd -F -a 127.0.0.1:8080 -f "$PWD/examples/varnish.vcl" -s malloc,256m
# Without a Cache-Control from staticd, the built-in rules keep an answer for
# the default time to live (120 s); -appendHeader 'Cache-Control:max-age=60'
# sets it. varnish has no TLS: put a TLS terminator in front of it.

import directors;

# The probe is an HTTP/1.1 HEAD of /, so it must name a Host: staticd rightly
# refuses an HTTP/1.1 request without one with 400, and the instance would
# never count as healthy.
probe staticd_up {
    .request = "HEAD / HTTP/1.1"
               "Host: localhost"
               "Connection: close";
    .interval = 1s;
    .timeout = 2s;
    .window = 3;
    .threshold = 2;
}

backend s1 {
    .host = "127.0.0.1";
    .port = "8081";
    .probe = staticd_up;
}

backend s2 {
    .host = "127.0.0.1";
    .port = "8082";
    .probe = staticd_up;
}

sub vcl_init {
    new staticd = directors.round_robin();
    staticd.add_backend(s1);
    staticd.add_backend(s2);
}

sub vcl_recv {
    set req.backend_hint = staticd.backend();
    # varnish serves one range (from its cache), answers several with 416
    # and takes no multipart answer from a backend: the whole file is the
    # answer to those that a client can use.
    if (req.http.Range ~ ",") {
        unset req.http.Range;
    }
}

sub vcl_backend_response {
    # Past its time to live an entry is kept this long, and refreshed with
    # If-Modified-Since: staticd answers 304 while the file is unchanged.
    set beresp.keep = 1d;
}
