// Counts malloc calls of the process it is preloaded into; SIGUSR1 prints
// the count to standard error. Used by bench/count_allocations.sh.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <stdatomic.h>
#include <stdio.h>
#include <signal.h>
#include <unistd.h>
static atomic_long count;
static void* (*real)(size_t);
void* malloc(size_t n){ if(!real) real=dlsym(RTLD_NEXT,"malloc"); atomic_fetch_add(&count,1); return real(n);}
static void dump(int s){ (void)s; char b[64]; int l=snprintf(b,64,"mallocs=%ld\n",atomic_load(&count)); write(2,b,l);}
__attribute__((constructor)) static void init(void){ signal(SIGUSR1,dump);}
