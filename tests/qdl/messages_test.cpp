/*
 * Checks a message table filled from "key|text" strings: a lookup ignores letter case, and a
 * missing key gives back a sentence naming it rather than an error. The last test reaches the same
 * table through the component registry and fills it by property name, as a form definition would.
 */
#include <gtest/gtest.h>

#include "suite/qdl/qdl_msg.h"

namespace {

TEST(TMessages, FindsKeysWhateverTheirCase) {
  Qdl_msg::TMessages m;
  m.SetMessages({"get_data|Verificando efetivos para faturamento (Data)...",
                 "get_Dieta|Verificando efetivos para faturamento (Dieta)...",
                 "Filial_inf|Filial deve ser informada.", "Pipe|a|b", "Vazio|"});
  EXPECT_EQ(m.Msg("Get_Data"), "Verificando efetivos para faturamento (Data)...");
  EXPECT_EQ(m.Msg("GET_DIETA"), "Verificando efetivos para faturamento (Dieta)...");
  EXPECT_EQ(m.Msg("filial_inf"), "Filial deve ser informada.");
  EXPECT_EQ(m.Msg("Pipe"), "a|b");  // the text may hold bars
  // An entry with nothing after its bar is still an entry, so an empty text does not mean the key
  // is missing; Contains tells the two apart.
  EXPECT_EQ(m.Msg("Vazio"), "");
  EXPECT_TRUE(m.Contains("vazio"));
}

TEST(TMessages, AMissingKeyIsNamed) {
  Qdl_msg::TMessages m;
  m.SetMessages({"Data_apu|Data de faturamento já apurada."});
  EXPECT_EQ(m.Msg("Dt_Fat_n_cad"), "Mensagem 'Dt_Fat_n_cad' não encontrada.");
  EXPECT_FALSE(m.Contains("Dt_Fat_n_cad"));
  EXPECT_EQ(m.Msg(""), "Mensagem '' não encontrada.");
  // a key is not a prefix match
  EXPECT_FALSE(m.Contains("Data"));
}

TEST(TMessages, IsCreatedAndFilledByAFormDefinition) {
  TComponent owner;
  TComponent* c = TComponentRegistry::Create("TMessages", &owner);
  auto* m = dynamic_cast<Qdl_msg::TMessages*>(c);
  ASSERT_NE(m, nullptr);
  m->SetPropertyByName("Messages", QVariantList{"Excl|Confirma exclusão?", "x|y"});
  EXPECT_EQ(m->Msg("EXCL"), "Confirma exclusão?");
  // One string is split at its line breaks, so b becomes a key of its own.
  m->SetPropertyByName("Messages", QString("a|1\r\nb|2"));
  EXPECT_EQ(m->Msg("b"), "2");
  EXPECT_THROW(m->SetPropertyByName("Lines", QVariant()), EDefinitionError);
}

}  // namespace
