"""A byte tap between a proxy and one staticd instance: every connection
accepted on the listening port is relayed to the target port, and the bytes
of each direction are kept in DIR/N.up (proxy to staticd) and DIR/N.down
(staticd to proxy), N being the tap's pid and a count. A refused target
closes the accepted connection at once. Half-closes are passed on, so the
framing the two ends see is untouched.
  python3 tap.py LISTEN_PORT TARGET_PORT DIR
"""
import asyncio
import itertools
import os
import sys

listen_port, target_port, logdir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
counter = itertools.count()


async def relay(reader, writer, log):
    try:
        while data := await reader.read(65536):
            log.write(data)
            log.flush()
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        writer.close()


async def accept(client_r, client_w):
    try:
        server_r, server_w = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_w.close()
        return
    n = next(counter)
    with open(os.path.join(logdir, f"{os.getpid()}-{n}.up"), "wb") as up, \
         open(os.path.join(logdir, f"{os.getpid()}-{n}.down"), "wb") as down:
        await asyncio.gather(relay(client_r, server_w, up), relay(server_r, client_w, down))
    client_w.close()
    server_w.close()


async def main():
    server = await asyncio.start_server(accept, "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


asyncio.run(main())
