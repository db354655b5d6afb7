#include "snes/cart.h"

#include <cstdlib>

#include "runtime/common_rtl.h"
#include "snes/sdd1.h"
#include "snes/snes.h"

Cart *cart_init(Snes *snes) {
  Cart *cart = static_cast<Cart *>(calloc(1, sizeof(Cart)));
  cart->snes = snes;
  cart->masterClock = snes ? &snes->master_clock : nullptr;
  return cart;
}

void cart_free(Cart *cart) {
  if (!cart) return;
  sdd1_destroy(cart->sdd1);
  free(cart->rom);
  free(cart->ram);
  free(cart);
}

void cart_reset(Cart *cart) {
  if (cart->sdd1) sdd1_reset(cart->sdd1);
}

uint8_t cart_read(Cart *cart, uint8_t bank, uint16_t adr) { return 0; }

void cart_write(Cart *cart, uint8_t bank, uint16_t adr, uint8_t val) {}

void cart_saveload(Cart *cart, RtlStateStream *s) {
  if (cart->ramSize) rtl_sl_bytes(s, cart->ram, cart->ramSize);
  if (cart->sdd1) sdd1_saveload(cart->sdd1, s);
}
